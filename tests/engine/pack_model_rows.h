// Rows for the model test of compressed tables
// (tests/engine/engine_model_pack_test.cc): fields of every kind the
// compressed format packs, each with the packing it is written with, and
// seeded random values that take every branch of their field's packing
// (all spaces, counted spaces, all zeros, cut zero bytes, constants, a few
// distinct values) and make many equal keys.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/pack_encoder.h"
#include "tests/support/test_support.h"

namespace engine_test {

// What a field holds, and so which values the generator makes for it.
enum class Kind {
  kId,        // u32, unique over the rows
  kInt32,     // i32, often zero, many repeats
  kText,      // latin1 letters and inner spaces, trailing spaces
  kNumber,    // a whole number in decimal, right-aligned with spaces
  kSmallInt,  // i16 from a few values
  kBinary,    // bytes from a small set, the last two zero
  kConstant,  // the same bytes in every row
  kZero,      // zero bytes
  kBytes,     // any bytes, or all spaces
  kZeroTail,  // all zero, or bytes ending in two zeros
  kLongText,  // up to the whole field of printable text
};

struct Field {
  Kind kind;
  wz_test::PackedField packed;  // {length, type, flags, count bits or zero count, threshold, tree}
};

class PackRowMaker {
 public:
  // Ids come from 1 .. 3 x rows + 10, for tables of up to `rows` rows.
  explicit PackRowMaker(std::mt19937* gen) : gen_(gen) {}
  void set_rows(uint32_t rows) { rows_ = rows; }

  // A record of the fields; its ids are new to the rows made with `row`.
  std::string record(const std::vector<Field>& fields, bool row) {
    std::string r;
    for (const Field& f : fields) r += value_of(f, row);
    return r;
  }

 private:
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>((*gen_)() % n); }

  // A field's value; ids are new to the rows only when `row`.
  std::string value_of(const Field& f, bool row) {
    const size_t len = f.packed.length;
    static const char kLetters[] = "aAbBc \xE9\xC9";
    switch (f.kind) {
      case Kind::kId: {
        uint32_t id;
        do id = 1 + pick(3 * rows_ + 10);
        while (row && !ids_.insert(id).second);
        return wz_test::le_bytes(id, 4);
      }
      case Kind::kInt32: {
        static const int32_t kEdges[] = {INT32_MIN, INT32_MAX, -1, 1};
        if (pick(4) == 0) return wz_test::le_bytes(0, 4);
        int32_t v = pick(20) == 0 ? kEdges[pick(4)] : static_cast<int32_t>(pick(101)) - 50;
        return wz_test::le_bytes(static_cast<uint32_t>(v), 4);
      }
      case Kind::kText: {
        std::string s(pick(static_cast<uint32_t>(std::min<size_t>(len, 12)) + 1), ' ');
        for (char& c : s) c = kLetters[pick(sizeof kLetters - 1)];
        return s + std::string(len - s.size(), ' ');
      }
      case Kind::kNumber: {
        int v = static_cast<int>(pick(3) ? pick(200) : pick(100000)) - (pick(4) ? 0 : 1000);
        std::string s = std::to_string(v);
        return std::string(len - s.size(), ' ') + s;
      }
      case Kind::kSmallInt: {
        static const int16_t kValues[] = {-300, -5, 0, 7, 300, 12345};
        return wz_test::le_bytes(static_cast<uint16_t>(kValues[pick(6)]), 2);
      }
      case Kind::kBinary: {
        static const char kSet[] = {0, 1, 0x7F, static_cast<char>(0x80), static_cast<char>(0xFF),
                                    'a'};
        std::string s(len, '\0');
        for (size_t i = 0; i + 2 < len; i++) s[i] = kSet[pick(6)];
        return s;
      }
      case Kind::kConstant:
        return std::string("K9!").substr(0, len);
      case Kind::kZero:
        return std::string(len, '\0');
      case Kind::kBytes: {
        if (pick(3) == 0) return std::string(len, ' ');
        std::string s(len, '\0');
        for (char& c : s) c = static_cast<char>(pick(256));
        return s;
      }
      case Kind::kZeroTail: {
        std::string s(len, '\0');
        if (pick(3) == 0) return s;
        for (size_t i = 0; i + 2 < len; i++) s[i] = static_cast<char>(1 + pick(255));
        return s;
      }
      case Kind::kLongText: {
        std::string s(pick(3) ? pick(40) : pick(static_cast<uint32_t>(len) + 1), ' ');
        for (char& c : s) c = static_cast<char>(pick(4) ? 'a' + pick(26) : ' ' + pick(95));
        return s + std::string(len - s.size(), ' ');
      }
    }
    return {};
  }

  std::mt19937* gen_;
  uint32_t rows_ = 100;
  std::set<uint32_t> ids_;
};

}  // namespace engine_test
