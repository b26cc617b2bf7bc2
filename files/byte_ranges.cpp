/*
 * Reads a Range field element by element against the file's size, cutting each range to the bytes
 * that exist. An element that is well formed but covers no byte is dropped, while a malformed one
 * voids the whole field. A separate check lets a caller compare the ranges' total length with a
 * limit.
 */
#include "files/byte_ranges.h"

#include <limits>
#include <optional>

#include "base/decimal.h"
#include "base/text.h"

namespace {

// A decimal integer (an explicit "+" allowed), fitting in 64 signed bits.
std::optional<int64_t> parseOffset(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const std::optional<uint64_t> n = parseDecimal(s, std::numeric_limits<int64_t>::max());
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

enum class Element { Range, Skipped, Malformed };

Element parseElement(std::string_view element, int64_t size, ByteRange& out) {
  size_t dash = element.find('-');
  if (dash == std::string_view::npos) return Element::Malformed;
  std::string_view first = trimSpacesTabsAndLineEnds(element.substr(0, dash));
  std::string_view last = trimSpacesTabsAndLineEnds(element.substr(dash + 1));
  if (first.empty()) {
    // Suffix range: the final `last` bytes.
    if (last.empty() || last.front() == '-') return Element::Malformed;
    auto n = parseOffset(last);
    if (!n) return Element::Malformed;
    if (*n == 0 || size == 0) return Element::Skipped;
    // A suffix longer than the file means all of it: of 100 bytes, "-30" gives start 70 and length
    // 30, "-500" gives start 0 and length 100.
    int64_t length = *n > size ? size : *n;
    out = {size - length, length};
    return Element::Range;
  }
  auto start = parseOffset(first);
  if (!start) return Element::Malformed;
  // Decided before the end is read, so in a file of 100 bytes "200-x" is skipped, not malformed.
  if (*start >= size) return Element::Skipped;
  if (last.empty()) {
    out = {*start, size - *start};
    return Element::Range;
  }
  auto end = parseOffset(last);
  if (!end || *end < *start) return Element::Malformed;
  // The end is inclusive: "90-500" of 100 bytes becomes 90 to 99, a length of 10.
  if (*end >= size) *end = size - 1;
  out = {*start, *end - *start + 1};
  return Element::Range;
}
}  // namespace

RangeRequest parseByteRanges(std::string_view field, int64_t size) {
  RangeRequest result;
  if (field.empty()) return result;
  constexpr std::string_view kUnit = "bytes=";
  if (field.substr(0, kUnit.size()) != kUnit) {
    result.failure = RangeFailure::Invalid;
    return result;
  }
  std::string_view rest = field.substr(kUnit.size());
  bool skipped = false;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view element = trimSpacesTabsAndLineEnds(rest.substr(0, comma));
    // Empty elements are passed over, so "bytes=0-1,,5-6" gives two ranges.
    if (!element.empty()) {
      ByteRange range;
      switch (parseElement(element, size, range)) {
        case Element::Range:
          result.ranges.push_back(range);
          break;
        case Element::Skipped:
          skipped = true;
          break;
        case Element::Malformed:
          result.ranges.clear();
          result.failure = RangeFailure::Invalid;
          return result;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One range that overlaps is enough to succeed; the skipped ones then go unmentioned.
  if (skipped && result.ranges.empty()) result.failure = RangeFailure::NoOverlap;
  return result;
}

bool rangesExceed(const std::vector<ByteRange>& ranges, int64_t limit) {
  int64_t sum = 0;
  for (const ByteRange& range : ranges) {
    // Compared by subtraction so that the sum cannot overflow: with limit 100 and 60 summed, a
    // length of 50 exceeds the 40 left.
    if (range.length > limit - sum) return true;
    sum += range.length;
  }
  return false;
}
