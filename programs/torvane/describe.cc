// The table description: what the header says about a table, its keys and,
// with two --verbose, its fields.  Reads only the open table's share.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/cli/shown.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_strings.h"

// Turns an open table's header into text, one section at a time and without changing the table.
// descript runs the order: name and counts, the size and format lines, then print_keys and
// print_fields. Silent mode stops it after the counts. Type numbers that come from the file pass
// through name_of, so a damaged one prints as "?" instead of indexing outside these arrays.
const char* const type_names[16] = {
    "?",           "text",      "binary", "short",   "long", "float", "double", "number",
    "unsigned short", "unsigned long", "longlong", "ulonglong", "int24", "uint24", "int8", "?"};
// Entry 0 is empty on purpose: an ordinary field shows no text, and print_fields relies on it when
// it trims a leading comma.
const char* const field_pack[10] = {
    "",         "no endspace",  "no prespace", "no zeros", "blob", "constant",
    "table-lookup", "always zero", "?",        "?"};

namespace {

const char kPackedTxt[] = "packed ";
const char kDiffTxt[] = "stripped ";

// A name by a type read from the file: "?" past the table's end.
template <size_t N>
const char* name_of(const char* const (&names)[N], int64_t type) {
  // N comes from the array itself, so the limit follows its size: 9 is the last valid index of
  // field_pack, and 10 or -1 gives "?".
  return type >= 0 && static_cast<uint64_t>(type) < N ? names[type] : "?";
}

// The type text of a key segment: "-" for descending, its type's name, a
// blank, then "packed " for a prefix-packed key's first segment and
// "stripped " for a space-packed segment.
std::string segment_type(const isam_keyseg& seg, bool prefix_packed) {
  // A descending text segment of a prefix-packed key comes out as "-text packed ".
  std::string text = seg.flag & ISAM_SEG_DESCENDING ? "-" : "";
  text += name_of(type_names, seg.type);
  text += ' ';
  if (prefix_packed) text += kPackedTxt;
  if (seg.flag & ISAM_SEG_SPACE_PACKED) text += kDiffTxt;
  return text;
}

// A zero time counts as not set, and then even the label is left out.
void print_time(FILE* out, const char* label, uint32_t time) {
  if (!time) return;
  char text[32];
  get_date(text, GETDATE_DATE_TIME, static_cast<time_t>(time));
  fprintf(out, "%s%s\n", label, text);
}

void print_keys(FILE* out, uint32_t testflag, const isam_share* share) {
  const isam_state& state = share->state;
  fputs("\ntable description:\n", out);
  fputs("Key Start Len Index   Type", out);
  if (testflag & TEST_VERBOSE) fputs("                       Root  Blocksize    Rec/key", out);
  putc('\n', out);
  for (uint32_t k = 0; k < share->base.keys; k++) {
    const isam_keydef& keydef = share->keydefs[k];
    const isam_keyseg* seg = keydef.seg;
    // Offsets are stored from 0 and shown from 1. The first segment shares the key's line and is
    // printed untested, so a key needs at least one. The temporary string lives until fprintf
    // returns.
    fprintf(out, "%-4" PRIu32 "%-6d%-3d %-8s%-21s", k + 1, seg->start + 1, seg->length,
            keydef.flag & ISAM_KEY_UNIQUE ? "unique " : "multip.",
            segment_type(*seg, keydef.flag & ISAM_KEY_PREFIX_PACKED).c_str());
    if (testflag & TEST_VERBOSE)
      fprintf(out, " %9" PRId32 "  %9d  %9" PRId32, static_cast<int32_t>(state.key_root[k]),
              keydef.block_length, static_cast<int32_t>(share->base.rows_per_key[k]));
    putc('\n', out);
    // The list has no count and ends at the ISAM_KT_END segment. Nine blanks replace the index
    // column, so types line up at column 22 on both kinds of line.
    for (seg++; seg->type != ISAM_KT_END; seg++)
      fprintf(out, "    %-6d%-3d         %-24s\n", seg->start + 1, seg->length,
              segment_type(*seg, false).c_str());
  }
}

void print_fields(FILE* out, uint32_t verbose, const isam_share* share) {
  const bool compressed = share->base.options & ISAM_OPT_COMPRESSED;
  fputs("\nField Start Length Type", out);
  if (compressed) fputs("                         Huff tree  Bits", out);
  putc('\n', out);
  if (verbose > 2 && share->base.flag_bytes)
    fprintf(out, "-           %-7" PRIu32 "%-35s\n", share->base.flag_bytes, "bit field");

  uint32_t start = 1;
  for (uint32_t i = 0; i < share->base.fields; i++) {
    const isam_recinfo& field = share->fields[i];
    const bool blob = field.type == FT_BLOB;
    // Compressed tables keep the packing kind in base_type, others in type.
    std::string type =
        name_of(field_pack, compressed ? static_cast<int64_t>(field.base_type) : field.type);
    if (compressed) {
      if (field.pack_type & ISAM_PACK_FLAG_SELECTED) type += ", not_always";
      if (field.pack_type & ISAM_PACK_FLAG_SPACE) type += ", no empty";
      if (field.pack_type & ISAM_PACK_FLAG_ZERO_FILL)
        type += ", zerofill(" + std::to_string(field.space_length_bits) + ")";
      // With an empty base name, ", not_always" becomes "not_always"; with a name, as in "no
      // zeros, no empty", the comma stays.
      if (type.starts_with(",")) type.erase(0, 2);
    }
    std::string length = std::to_string(field.length) + (blob ? "+4" : "");
    fprintf(out, "%-6" PRIu32 "%-6" PRIu32 "%-7s%-35s", i + 1, start, length.c_str(),
            type.c_str());
    // Pointer subtraction gives the tree's index in decode_trees, shown from 1, so fields sharing
    // a tree show the same number. A field without a tree leaves both columns blank.
    if (compressed && field.huff_tree)
      fprintf(out, "%3d    %2" PRIu32, static_cast<int>(field.huff_tree - share->decode_trees) + 1,
              field.huff_tree->quick_table_bits);
    putc('\n', out);
    // Lengths 4 and 10 give starts 1 and 5, and the next field starts at 15. A blob also takes its
    // slot in the record.
    start += field.length + (blob ? ISAM_BLOB_SLOT : 0);
  }
}

}  // namespace

void descript(FILE* out, const torvane_options& opt, isam_info* info, const char* name) {
  const uint32_t testflag = opt.testflag;
  const isam_share* share = info->share;
  const isam_state& state = share->state;
  const isam_base& base = share->base;
  const bool verbose_mode = testflag & TEST_VERBOSE;

  shown_printf(out, "\nISAM file:     %s\n", name);
  if (verbose_mode) {
    fprintf(out, "Isam-version:  %d\n", state.header.format_version);
    print_time(out, "Creation time: ", base.create_time);
    print_time(out, "Recover time:  ", base.check_time);
  }
  fprintf(out, "Data records:        %10" PRIu32 "  Deleted blocks:     %10" PRIu32 "\n",
          state.records, state.deleted);
  if (testflag & TEST_SILENT) return;

  if (verbose_mode) {
    fprintf(out, "Datafile  Parts:     %10" PRIu32 "  Deleted data:       %10" PRIu32 "\n",
            state.split, state.empty_bytes);
    fprintf(out, "Datafile pointer (bytes):%6" PRIu32 "  Keyfile pointer (bytes):%6" PRIu32 "\n",
            share->active_pointer_bytes, base.child_pointer_bytes);
    // ISAM_NO_LINK means no limit, so nothing is printed when both limits hold it. Otherwise each
    // is shown one lower than stored: 1000 prints as 999.
    if (base.reserved_records == 1 && base.max_records == 1)
      fputs("This is a one-record table\n", out);
    else if (base.max_data_file_length != ISAM_NO_LINK || base.max_key_file_length != ISAM_NO_LINK)
      fprintf(out, "Max datafile length: %10" PRIu32 "  Max keyfile length: %10" PRIu32 "\n",
              base.max_data_file_length - 1, base.max_key_file_length - 1);
  }
  fprintf(out, "Recordlength:        %10" PRIu32 "\n", base.record_length);
  // Compression is tested first, so it wins when both option bits are set.
  fprintf(out, "Record format: %s\n",
          base.options & ISAM_OPT_COMPRESSED     ? "Compressed"
          : base.options & ISAM_OPT_DYNAMIC_ROWS ? "Packed"
                                                 : "Fixed length");
  // A repair can lower keys_in_use to opt.max_key. The key list below still shows all base.keys.
  if (state.keys_in_use != base.keys)
    fprintf(out, "Using only %" PRIu32 " keys of %" PRIu32 " possibly keys\n", state.keys_in_use,
            base.keys);
  print_keys(out, testflag, share);
  if (opt.verbose > 1) print_fields(out, opt.verbose, share);
}
