// utr11_data: the extra display cell of wide and full-width East Asian
// characters, built at compile time from the code ranges below (inclusive).
// A page whose 256 codes are all wide or all narrow has no page table, only
// its flag; the others get a table of their own.  Characters that later
// Unicode versions made wide keep one cell.
#include <array>
#include <cstddef>
#include <initializer_list>

#include "charsets/wz_charset.h"

namespace {

struct wide_range {
  uint32_t first;
  uint32_t last;
};

constexpr wide_range kWideRanges[] = {
    {0x1100, 0x1159}, {0x115F, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0x2E99}, {0x2E9B, 0x2EF3},
    {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB}, {0x3000, 0x303E}, {0x3041, 0x3096}, {0x3099, 0x30FF},
    {0x3105, 0x312C}, {0x3131, 0x318E}, {0x3190, 0x31B7}, {0x31F0, 0x321E}, {0x3220, 0x3243},
    {0x3250, 0x327D}, {0x327F, 0x32FE}, {0x3300, 0x4DB5}, {0x4E00, 0x9FA5}, {0xA000, 0xA48C},
    {0xA490, 0xA4C6}, {0xAC00, 0xD7A3}, {0xF900, 0xFA2D}, {0xFA30, 0xFA6A}, {0xFE30, 0xFE52},
    {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6},
};

constexpr bool is_wide(uint32_t code) {
  for (const wide_range& r : kWideRanges)
    if (code >= r.first && code <= r.last) return true;
  return false;
}

// Counted range by range: the compiler's budget for constant evaluation
// does not allow testing all 65536 codes one by one.
constexpr uint32_t wide_in_page(uint32_t page) {
  const uint32_t first = page << 8, last = first | 0xFF;
  uint32_t count = 0;
  for (const wide_range& r : kWideRanges) {
    const uint32_t from = r.first > first ? r.first : first;
    const uint32_t to = r.last < last ? r.last : last;
    if (from <= to) count += to - from + 1;
  }
  return count;
}

constexpr bool is_mixed(uint32_t page) {
  const uint32_t count = wide_in_page(page);
  return count != 0 && count != 256;
}

constexpr size_t mixed_pages() {
  size_t count = 0;
  for (uint32_t page = 0; page < 256; page++) count += is_mixed(page) ? 1 : 0;
  return count;
}

using page_table = std::array<signed char, 256>;

constexpr auto kMixedTables = [] {
  std::array<page_table, mixed_pages()> tables{};
  size_t next = 0;
  for (uint32_t page = 0; page < 256; page++) {
    if (!is_mixed(page)) continue;
    for (uint32_t low = 0; low < 256; low++)
      tables[next][low] = is_wide((page << 8) | low) ? 1 : 0;
    next++;
  }
  return tables;
}();

constexpr auto kUtr11 = [] {
  std::array<utr11_entry, 256> data{};
  size_t next = 0;
  for (uint32_t page = 0; page < 256; page++) {
    if (is_mixed(page))
      data[page] = {0, kMixedTables[next++].data()};
    else
      data[page] = {wide_in_page(page) == 256 ? 1 : 0, nullptr};
  }
  return data;
}();

// The pages that are wide throughout.
constexpr bool whole_pages_are(std::initializer_list<wide_range> pages) {
  uint32_t expected = 0;
  for (const wide_range& r : pages) expected += r.last - r.first + 1;
  uint32_t found = 0;
  for (uint32_t page = 0; page < 256; page++) {
    if (kUtr11[page].flag == 0) continue;
    found++;
    bool listed = false;
    for (const wide_range& r : pages) listed = listed || (page >= r.first && page <= r.last);
    if (!listed) return false;
  }
  return found == expected;
}
static_assert(whole_pages_are({{0x33, 0x4C}, {0x4E, 0x9E}, {0xA0, 0xA3}, {0xAC, 0xD6},
                               {0xF9, 0xF9}}));

}  // namespace

constinit const std::array<utr11_entry, 256> utr11_data = kUtr11;
