// Tailoring of the Unicode collations: the rule lexer and parser with their
// messages, the tables create_tailoring builds (every weight of every
// tailored collation against a Python model of the rules), its failures,
// and the orders the languages are known by.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_uca.h"
#include "runtime/wz_sys.h"
#include "tests/charsets/text_oracle.h"
#include "tests/support/test_support.h"

namespace {

using wz_text_oracle::encode;
using wz_text_oracle::hex;
using wz_text_oracle::len;
using wz_text_oracle::sign;
using wz_text_oracle::u;
using Weights = std::vector<int>;

// The weights of a text under a collation, through its own scanner.
Weights weights(const charset_descriptor* cs, const std::string& text) {
  const uca_scanner_handler& h = cs->coll == &wz_collation_ucs2_uca_handler
                                     ? wz_ucs2_uca_scanner_handler
                                     : wz_any_uca_scanner_handler;
  uca_scanner s;
  h.init(&s, cs, u(text), len(text));
  Weights w;
  for (int x; (x = h.next(&s)) != -1;) w.push_back(x);
  return w;
}
Weights weights_of(const charset_descriptor* cs, std::vector<uint32_t> codes) {
  return weights(cs, encode(cs, codes));
}

// Allocations of the tables built here, kept until the program ends like
// the arena's.
std::vector<std::unique_ptr<char[]>>& blocks() {
  static std::vector<std::unique_ptr<char[]>> kept;
  return kept;
}
void* keep_alloc(size_t size) {
  blocks().emplace_back(new char[size]);
  return blocks().back().get();
}
int fail_after = -1;  // allocations that succeed before one fails; -1 none
void* failing_alloc(size_t size) {
  if (fail_after == 0) return nullptr;
  if (fail_after > 0) fail_after--;
  return keep_alloc(size);
}

// A UCS-2 Unicode collation with its own rule text, not in the registry.
struct tailored {
  std::string text;
  charset_descriptor cs = wz_charset_ucs2_general_uca;
  explicit tailored(std::string rules) : text(std::move(rules)) {
    cs.tailoring = text.c_str();
    cs.sort_order = nullptr;
    cs.sort_order_big = nullptr;
  }
  int init() { return create_tailoring(&cs, keep_alloc); }
};

// ---------------------------------------------------------------------------
// Lexer and parser.

TEST(UcaRules, LexerTokens) {
  struct {
    const char* text;
    std::vector<std::pair<int, uint32_t>> tokens;  // token, then level or code
  } cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"&a", {{WZ_LEX_RESET, 0}, {WZ_LEX_CHAR, 'a'}}},
      {"< << <<< <<<<", {{WZ_LEX_DIFF, 1}, {WZ_LEX_DIFF, 2}, {WZ_LEX_DIFF, 3}, {WZ_LEX_DIFF, 3},
                         {WZ_LEX_DIFF, 1}}},
      {"\\u00e1\\u00C1", {{WZ_LEX_CHAR, 0xE1}, {WZ_LEX_CHAR, 0xC1}}},
      {"\\u41zz", {{WZ_LEX_CHAR, 0x41}, {WZ_LEX_CHAR, 'z'}, {WZ_LEX_CHAR, 'z'}}},
      {"\\u+", {{WZ_LEX_CHAR, 0}, {WZ_LEX_ERROR, 0}}},          // no digits: U+0000
      {"\\u10062", {{WZ_LEX_CHAR, 0x10062}}},                    // kept whole
      {"\\u123456789", {{WZ_LEX_CHAR, 0x23456789}}},             // wraps in 32 bits
      {"\\u", {{WZ_LEX_ERROR, 0}}},                              // nothing after the u
      {"\\x41", {{WZ_LEX_ERROR, 0}}},
      {"1", {{WZ_LEX_ERROR, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    coll_lexem lexem;
    wz_coll_lexem_init(&lexem, c.text, c.text + strlen(c.text));
    for (const auto& [token, value] : c.tokens) {
      const int got = wz_coll_lexem_next(&lexem);
      ASSERT_EQ(got, token);
      if (token == WZ_LEX_DIFF) {
        EXPECT_EQ(lexem.diff, static_cast<int>(value));
      } else if (token == WZ_LEX_CHAR) {
        EXPECT_EQ(lexem.code, value);
      } else if (token == WZ_LEX_ERROR) {
        // The position stays: the same error again.
        EXPECT_EQ(wz_coll_lexem_next(&lexem), WZ_LEX_ERROR);
        break;
      }
    }
    if (c.tokens.empty() || c.tokens.back().first != WZ_LEX_ERROR) {
      EXPECT_EQ(wz_coll_lexem_next(&lexem), WZ_LEX_EOF);
    }
  }
  EXPECT_EQ(ch2x('0'), 0);
  EXPECT_EQ(ch2x('f'), 15);
  EXPECT_EQ(ch2x('F'), 15);
  EXPECT_EQ(ch2x('g'), -1);
}

std::vector<coll_rule> parse(const std::string& text, std::string* error = nullptr,
                             size_t capacity = WZ_MAX_COLL_RULES) {
  std::vector<coll_rule> rules(capacity);
  char buf[128];
  memset(buf, '#', sizeof(buf));
  const int n = wz_coll_rule_parse(rules.data(), capacity, text.data(),
                                   text.data() + text.size(), buf, sizeof(buf));
  if (error != nullptr) *error = n < 0 ? std::string(buf) : std::string();
  rules.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return rules;
}

TEST(UcaRules, ParserMessagesShowWhereReadingBegan) {
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"a < b", "& expected at 'a < b'"},
      {" < a < b", "& expected at ' < a < b'"},
      {"& a b", "& or < expected at ' b'"},
      {"& a < b & c d", "& or < expected at ' d'"},
      {"& < b", "character expected at ' < b'"},
      {"& a <", ""},  // a relation without its character ends the text cleanly
      {"& a < b <", ""},
      {"& a < 1", "Unknown character at ' 1'"},
      {"& a < \\u", "Unknown character at ' \\u'"},
      {"& a < b < c < d <" + std::string(31, '\t') + "1",
       "Unknown character at '" + std::string(29, '\t') + "'"},
      {"& a < b ; 0123456789012345678901234567890123456789",
       "Unknown character at ' ; 01234567890123456789012345'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    parse(c.text, &error);
    EXPECT_EQ(error, c.message);
  }
  // The excerpt stops at the text's end, not at a NUL beyond it.
  const std::string text = "& a < ?tail";
  std::vector<coll_rule> rules(4);
  char buf[64];
  ASSERT_EQ(wz_coll_rule_parse(rules.data(), 4, text.data(), text.data() + 7, buf, sizeof(buf)),
            -1);
  EXPECT_STREQ(buf, "Unknown character at ' ?'");
  // A small buffer gets what fits, ended by a NUL; none gets nothing.
  char small[8];
  memset(small, '#', sizeof(small));
  const char* b = "b";
  ASSERT_EQ(wz_coll_rule_parse(rules.data(), 4, b, b + 1, small, sizeof(small)), -1);
  EXPECT_LT(strlen(small), sizeof(small));
  EXPECT_EQ(std::string(small), std::string("& expected").substr(0, strlen(small)));
  EXPECT_EQ(wz_coll_rule_parse(rules.data(), 4, b, b + 1, nullptr, 0), -1);
}

TEST(UcaRules, RulesCountOnlyRelations) {
  const auto rules = parse("& a < b << c <<< d < ch & \\u0101 <<< E");
  ASSERT_EQ(rules.size(), 5u);
  struct {
    uint32_t base, curr0, curr1;
    int32_t p, s, t;
  } want[] = {
      {'a', 'b', 0, 1, 0, 0},   {'a', 'c', 0, 1, 1, 0},   {'a', 'd', 0, 1, 1, 1},
      {'a', 'c', 'h', 2, 0, 0}, {0x101, 'E', 0, 0, 0, 1},
  };
  for (size_t i = 0; i < rules.size(); i++) {
    SCOPED_TRACE(testing::Message() << "rule " << i);
    EXPECT_EQ(rules[i].base, want[i].base);
    EXPECT_EQ(rules[i].curr[0], want[i].curr0);
    EXPECT_EQ(rules[i].curr[1], want[i].curr1);
    EXPECT_EQ(rules[i].diff[0], want[i].p);
    EXPECT_EQ(rules[i].diff[1], want[i].s);
    EXPECT_EQ(rules[i].diff[2], want[i].t);
  }
  // A reset alone stores nothing.
  EXPECT_TRUE(parse("& a").empty());
  EXPECT_TRUE(parse("& a & b").empty());
  EXPECT_TRUE(parse("").empty());
}

TEST(UcaRules, AtMost128Rules) {
  std::string text = "& a";
  for (int i = 0; i < 128; i++) text += " << b";
  std::string error;
  EXPECT_EQ(parse(text, &error).size(), 128u);
  EXPECT_EQ(error, "");
  EXPECT_EQ(tailored(text).init(), 0);
  text += " < c";
  EXPECT_TRUE(parse(text, &error).empty());
  EXPECT_EQ(error, "Too many rules at ' c'");
  EXPECT_EQ(tailored(text).init(), 1);
  // A smaller capacity counts the same way.
  EXPECT_TRUE(parse("& a < b < c", &error, 1).empty());
  EXPECT_EQ(error, "Too many rules at ' c'");
}

// ---------------------------------------------------------------------------
// Tables.

// The model of the rules: Python tokenises each text its own way, applies
// the primary counter to the untailored weights of the reset character
// (read from allkeys by the script itself, kAllkeysPython), and prints every tailored
// character ("c", code, weights) and contraction ("x", two codes, weight)
// of each text, ending each with "e".  The first line of the cases is the
// table's path, then one rule text a line.
constexpr char kRulesModel[] = R"(
import re
stored = {c >> 8 for c in listed}
def raise_first(w, p):
    w = list(w) or [0]
    w[0] += p
    return [x for x in w if x] if w[0] else []
for text in lines[1:]:
    if not text.startswith('R'):
        continue
    tokens = re.findall(r'&|<{1,3}|\\u[0-9A-Fa-f]*|[A-Za-z]', text[1:])
    chars, contractions = {}, {}
    i, base, p = 0, None, 0
    while i < len(tokens):
        t = tokens[i]
        def code(tok):
            return int(tok[2:] or '0', 16) if tok.startswith('\\u') else ord(tok)
        if t == '&':
            base, p, i = code(tokens[i + 1]), 0, i + 2
            continue
        level = len(t)
        first = code(tokens[i + 1])
        i += 2
        second = None
        if i < len(tokens) and tokens[i] not in ('&',) and not tokens[i].startswith('<'):
            second = code(tokens[i])
            i += 1
        if level == 1:
            p += 1
        b = base & 0xFFFF
        if second is None:
            c = first & 0xFFFF
            start = own(b) if (b >> 8) in stored else chars.get(c, own(c))
            chars[c] = raise_first(start, p)
        else:
            contractions[(first, second)] = (listed.get(b, [0]) or [0])[0] + p
    for c in sorted(chars):
        print('c', c, *chars[c])
    for (a, b), w in sorted(contractions.items()):
        print('x', a, b, w)
    print('e')
)";

struct model {
  std::map<uint32_t, Weights> chars;
  std::map<std::pair<uint32_t, uint32_t>, int> contractions;
};

std::vector<model> run_model(const std::vector<std::string>& texts) {
  std::string cases = wz_text_oracle::allkeys_path() + "\n";
  for (const std::string& t : texts) cases += "R" + t + "\n";
  const std::string script = std::string(wz_text_oracle::kAllkeysPython) + kRulesModel;
  std::istringstream out(wz_text_oracle::run_python(script.c_str(), cases));
  std::vector<model> models(1);
  for (std::string line; std::getline(out, line);) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "e") {
      models.emplace_back();
    } else if (kind == "c") {
      uint32_t code;
      f >> code;
      Weights w;
      for (int x; f >> x;) w.push_back(x);
      models.back().chars[code] = w;
    } else if (kind == "x") {
      uint32_t a, b;
      int w;
      f >> a >> b >> w;
      models.back().contractions[{a, b}] = w;
    }
  }
  models.pop_back();
  EXPECT_EQ(models.size(), texts.size());
  return models;
}

// Every code, and every pair of contraction letters, under `cs` against the
// model: a tailored character or pair weighs what the model says, every
// other code what it weighs untailored.
void expect_model(const charset_descriptor* cs, const model& m) {
  const charset_descriptor* plain = &wz_charset_ucs2_general_uca;
  int failures = 0;
  for (uint32_t code = 0; code <= 0xFFFF && failures < 5; code++) {
    auto it = m.chars.find(code);
    const Weights want = it != m.chars.end() ? it->second : weights_of(plain, {code});
    const Weights got = weights_of(cs, {code});
    if (got != want) {
      failures++;
      ADD_FAILURE() << std::hex << "U+" << code << " weighs " << ::testing::PrintToString(got)
                    << ", the model says " << ::testing::PrintToString(want);
    }
  }
  for (uint32_t a = 0x41; a <= 0x7F; a++) {
    for (uint32_t b = 0x41; b <= 0x7F && failures < 10; b++) {
      auto it = m.contractions.find({a, b});
      Weights want;
      if (it != m.contractions.end() && it->second != 0) {
        want = {it->second};
      } else {
        want = weights_of(cs, {a});
        const Weights second = weights_of(cs, {b});
        want.insert(want.end(), second.begin(), second.end());
      }
      if (weights_of(cs, {a, b}) != want) {
        failures++;
        ADD_FAILURE() << std::hex << "pair " << a << " " << b;
      }
    }
  }
}

const char* const kLanguages[] = {"icelandic", "latvian",  "romanian",   "slovenian",
                                  "polish",    "estonian", "spanish",    "swedish",
                                  "turkish",   "czech",    "danish",     "lithuanian",
                                  "slovak",    "spanish2", "roman",      "persian"};

TEST(UcaTailoring, EveryCompiledCollationFollowsTheModelOfItsRules) {
  std::vector<std::string> texts;
  for (const char* lang : kLanguages) {
    const charset_descriptor* cs = get_charset_by_name(("ucs2_" + std::string(lang) + "_ci").c_str(), 0);
    ASSERT_NE(cs, nullptr) << lang;
    texts.push_back(cs->tailoring);
  }
  const std::vector<model> models = run_model(texts);
  ASSERT_EQ(models.size(), std::size(kLanguages));
  for (size_t i = 0; i < models.size(); i++) {
    EXPECT_FALSE(models[i].chars.empty());
    for (const char* set : {"ucs2_", "utf8_"}) {
      const std::string name = set + std::string(kLanguages[i]) + "_ci";
      SCOPED_TRACE(name);
      const charset_descriptor* cs = get_charset_by_name(name.c_str(), 0);
      ASSERT_NE(cs, nullptr);
      EXPECT_STREQ(cs->tailoring, texts[i].c_str());  // one text for both sets
      expect_model(cs, models[i]);
    }
  }
}

// Texts that reach the corners: a tailored character on a page without
// weights (built with implicit pairs), a reset on such a page (nothing to
// copy), codes above 0xFFFF, an expansion copied, a row longer than its
// page had (the page widens), contractions.
const char* const kCornerTexts[] = {
    "& a < \\u4E01 < \\u10062",
    "& \\u4E00 < \\u4E01 <<< \\u4E02 < \\uAC00",
    "& \\u00DF < \\u0101 & \\uFDFA < e",
    "& a << b < c <<< d << e < f & b < g",
    "& C < ch < cz <<< CZ & B << xy & \\u0000 < Q",
    "& A < \\u00E1 <<< \\u00C1 & \\u00E1 < \\u00E2",
};

TEST(UcaTailoring, CornerTextsFollowTheModel) {
  const std::vector<std::string> texts(std::begin(kCornerTexts), std::end(kCornerTexts));
  const std::vector<model> models = run_model(texts);
  ASSERT_EQ(models.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    SCOPED_TRACE(texts[i]);
    tailored t(texts[i]);
    ASSERT_EQ(t.init(), 0);
    expect_model(&t.cs, models[i]);
  }
}

TEST(UcaTailoring, KnownRows) {
  // A tailored character on a page without weights: its neighbours keep
  // their implicit pairs.
  tailored t("& a < \\u4E01 & \\u4E00 < \\u4E03");
  ASSERT_EQ(t.init(), 0);
  EXPECT_EQ(weights_of(&t.cs, {0x4E01}), (Weights{0x0E34}));
  EXPECT_EQ(weights_of(&t.cs, {0x4E02}), (Weights{0xFB40, 0xCE02}));
  EXPECT_EQ(weights_of(&t.cs, {0x4E03}), (Weights{0xFB41, 0xCE03}));  // own pair, raised
  EXPECT_EQ(t.cs.sort_order[0x4E], 4);  // rows as wide as those of page 00
  // Only the low 16 bits of a code count.
  tailored wide("& a < \\u10062");
  ASSERT_EQ(wide.init(), 0);
  EXPECT_EQ(weights_of(&wide.cs, {'b'}), (Weights{0x0E34}));
  // A reset alone tailors nothing: U+0000 stays ignorable.
  tailored reset_only("& a");
  ASSERT_EQ(reset_only.init(), 0);
  EXPECT_EQ(weights_of(&reset_only.cs, {0x0000, 'a'}), (Weights{0x0E33}));
}

TEST(UcaTailoring, TailoredRowsEndWhereTheirWeightsEnd) {
  // U+2482 (four weights, in a row of 5 cells on page 24) takes the one
  // weight of U+0101 (a row of 3 cells on page 01) plus 1, as U+0103
  // does: nothing of its old fourth weight may stay behind in its row, or
  // character equality (LIKE) would tell the two apart.
  tailored t("& \\u0101 < \\u2482 & \\u0101 < \\u0103");
  ASSERT_EQ(t.init(), 0);
  EXPECT_EQ(weights_of(&t.cs, {0x2482}), (Weights{0x0E34}));
  EXPECT_EQ(weights_of(&t.cs, {0x0103}), (Weights{0x0E34}));
  EXPECT_EQ(wz_uca_charcmp(&t.cs, 0x2482, 0x0103), 0);
  EXPECT_EQ(wz_uca_charcmp(&t.cs, 0x0103, 0x2482), 0);
  const std::string fifteen = encode(&t.cs, {0x2482}), a_breve = encode(&t.cs, {0x0103});
  EXPECT_EQ(wz_text_oracle::wildcmp(&t.cs, fifteen, a_breve), 0);
}

TEST(UcaTailoring, EmptyTextIsTheUntailoredOrderAndInitRunsAgain) {
  tailored t("");
  ASSERT_EQ(t.init(), 0);
  EXPECT_EQ(memcmp(t.cs.sort_order, uca_length, 256), 0);
  EXPECT_NE(t.cs.sort_order, uca_length);  // a copy of the counts
  for (int p = 0; p < 256; p++) EXPECT_EQ(t.cs.sort_order_big[p], uca_weight[p]);
  EXPECT_EQ(t.cs.contractions, nullptr);

  tailored c("& H < ch");
  ASSERT_EQ(c.init(), 0);
  const Weights first = weights_of(&c.cs, {'c', 'h'});
  ASSERT_EQ(c.init(), 0);
  EXPECT_EQ(weights_of(&c.cs, {'c', 'h'}), first);
  EXPECT_EQ(first, (Weights{0x0EE2}));
}

TEST(UcaTailoring, Failures) {
  struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"a < b", "no reset"},
      {"& a < 1", "unknown character"},
      {"& \\u4E00 < ab", "contraction whose base has no row"},
      {"& \\u00DF < ab", "contraction whose base has two weights"},
      {"& a < a\\u0100", "contraction letter outside 0x40-0x7F"},
      {"& a < \\u003F z", "contraction letter below 0x40"},
      {"& a < \\u10041 z", "contraction letter above 0xFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tailored t(c.text);
    EXPECT_EQ(t.init(), 1);
    // Nothing of a failed init reaches the descriptor.
    EXPECT_EQ(t.cs.sort_order, nullptr);
    EXPECT_EQ(t.cs.sort_order_big, nullptr);
    EXPECT_EQ(t.cs.contractions, nullptr);
  }
  charset_descriptor none = wz_charset_ucs2_general_uca;
  none.tailoring = nullptr;
  EXPECT_EQ(create_tailoring(&none, keep_alloc), 1);

  // Every allocation may fail.
  for (int n = 0; n < 5; n++) {
    SCOPED_TRACE(testing::Message() << "allocations before the failing one: " << n);
    charset_descriptor cs = wz_charset_ucs2_general_uca;
    cs.tailoring = "& a < b & H < ch";
    cs.sort_order = nullptr;
    fail_after = n;
    const int result = create_tailoring(&cs, failing_alloc);
    fail_after = -1;
    if (n < 4) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(cs.sort_order, nullptr);
    } else {
      EXPECT_EQ(result, 0);
    }
  }
}

// ---------------------------------------------------------------------------
// The languages' orders, in both sets.

struct lang_case {
  const char* lang;
  std::vector<uint32_t> a, b;
  int order;  // sign of strnncoll
};

TEST(UcaTailoring, LanguageOrders) {
  const lang_case cases[] = {
      {"czech", {0x010D}, {'c'}, 1},
      {"czech", {0x010D}, {'d'}, -1},
      {"czech", {0x010D}, {0x010C}, 0},
      {"czech", {'c', 'z'}, {'c', 'h'}, -1},
      {"czech", {'h', 'z'}, {'c', 'h'}, -1},
      {"czech", {'c', 'h'}, {'i'}, -1},
      {"czech", {'c', 'h'}, {'C', 'H'}, 0},
      {"czech", {'C', 'h'}, {'c', 'H'}, 1},  // "cH" is no contraction: c, then h
      {"estonian", {'z'}, {'s'}, 1},
      {"estonian", {'z'}, {'t'}, -1},
      {"swedish", {0x00FC}, {'y'}, 0},
      {"swedish", {0x00E5}, {'z'}, 1},
      {"spanish", {0x00F1}, {'n'}, 1},
      {"spanish", {0x00F1}, {'o'}, -1},
      {"spanish2", {'r', 'r'}, {'r'}, 0},
      {"spanish2", {'l', 'l'}, {'l', 'z'}, 1},
      {"spanish2", {'c', 'h'}, {'d'}, -1},
      {"danish", {'a', 'a'}, {0x00E5}, 0},
      {"danish", {'A', 'a'}, {'z'}, 1},
      {"lithuanian", {'c', 'h'}, {'c'}, 0},
      {"lithuanian", {'y'}, {'i'}, 0},
      {"turkish", {0x0131}, {'h'}, 1},
      {"roman", {'j'}, {'i'}, 0},
      {"roman", {'u'}, {'v'}, 0},
      {"persian", {0x064E}, {0x066D}, 1},
  };
  for (const char* set : {"ucs2_", "utf8_"}) {
    for (const lang_case& c : cases) {
      const std::string name = set + std::string(c.lang) + "_ci";
      const charset_descriptor* cs = get_charset_by_name(name.c_str(), 0);
      ASSERT_NE(cs, nullptr);
      const std::string a = encode(cs, c.a), b = encode(cs, c.b);
      SCOPED_TRACE(name + " " + hex(a) + " vs " + hex(b));
      EXPECT_EQ(sign(cs->coll->strnncoll(cs, u(a), len(a), u(b), len(b), false)), c.order);
      EXPECT_EQ(sign(cs->coll->strnncollsp(cs, u(a), len(a), u(b), len(b))), c.order);
    }
  }
}

TEST(UcaTailoring, KnownWeights) {
  struct {
    const char* name;
    std::vector<uint32_t> text;
    Weights weights;
  } cases[] = {
      {"ucs2_czech_ci", {0x010D}, {0x0E61}},
      {"utf8_czech_ci", {'c', 'h'}, {0x0EE2}},
      {"utf8_estonian_ci", {'z'}, {0x0FEC}},
      {"ucs2_swedish_ci", {0x00FC}, {0x105E}},  // the weight of y
      {"ucs2_unicode_ci", {'y'}, {0x105E}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const charset_descriptor* cs = get_charset_by_name(c.name, 0);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(weights_of(cs, c.text), c.weights);
  }
}

TEST(UcaTailoring, TailoringCopiesThePagesItChanges) {
  const charset_descriptor* czech = get_charset_by_name("utf8_czech_ci", 0);
  const charset_descriptor* ucs2_czech = get_charset_by_name("ucs2_czech_ci", 0);
  const charset_descriptor* plain = get_charset_by_name("utf8_unicode_ci", 0);
  ASSERT_NE(czech, nullptr);
  ASSERT_NE(ucs2_czech, nullptr);
  ASSERT_NE(plain, nullptr);
  // After czech made U+010D a letter of its own, the untailored order
  // still has it equal to c.
  EXPECT_EQ(weights_of(plain, {0x010D}), (Weights{0x0E60}));
  EXPECT_EQ(weights_of(czech, {0x010D}), (Weights{0x0E61}));
  EXPECT_NE(czech->sort_order_big[0x01], uca_weight[0x01]);
  EXPECT_NE(czech->sort_order_big[0x01], ucs2_czech->sort_order_big[0x01]);
  EXPECT_EQ(czech->sort_order_big[0x20], uca_weight[0x20]);  // untouched pages are shared
  EXPECT_EQ(czech->sort_order_big[0x4E], nullptr);
  EXPECT_NE(czech->contractions, nullptr);
  EXPECT_EQ(plain->contractions, nullptr);
}

// The tables an init built live in the once-only arena, which a runtime
// restart frees: the next fill starts from the descriptors as compiled and
// builds them again.
TEST(UcaTailoring, RestartedRuntimeBuildsTheTablesAgain) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const charset_descriptor* cs = get_charset_by_name("utf8_czech_ci", 0);
    ASSERT_EQ(cs, &wz_charset_utf8_czech_uca_ci);
    EXPECT_EQ(weights_of(cs, {0x010D, 'c', 'h'}), (Weights{0x0E61, 0x0EE2}));
    const charset_descriptor* plain = get_charset_by_name("ucs2_unicode_ci", 0);
    EXPECT_EQ(weights_of(plain, {0x010D}), (Weights{0x0E60}));
    wz_end(0);
    ASSERT_EQ(wz_init(), 0);
    free_charsets();
    ASSERT_EQ(get_collation_number("utf8_czech_ci"), 202u);  // fills without init
    EXPECT_EQ(wz_charset_utf8_czech_uca_ci.sort_order_big, nullptr);  // as compiled
    EXPECT_EQ(wz_charset_ucs2_general_uca.sort_order_big, uca_weight);
  }
}

}  // namespace
