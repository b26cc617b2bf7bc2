// sniffMediaType: the byte patterns of the WHATWG MIME Sniffing standard, in their order.
#include "files/media_sniff.h"

#include <array>
#include <cstdint>

namespace {
// The vertical tab (0x0B) is not in this set; it counts as a binary byte below.
bool isLeadingWhiteSpace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, so text holding them
// is still taken for text.
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Selects which matcher sniffMediaType runs for a row, and whether it sees the data with or
// without its leading white space.
enum class Test {
  htmlTag,     // after white space; letters in either case; then a blank or ">"
  afterSpace,  // after white space; exact bytes
  fixed,       // at the first byte; exact bytes, "?" standing for any byte
  mp4,         // the ftyp box test; no pattern
};

// One row of the table; the first row that matches decides. The pattern's length must include its
// zero bytes, which is why the rows use sv literals: "\x00\x01\x00\x00" taken as a C string would
// be empty, and an empty fixed pattern matches everything.
struct Signature {
  Test test;
  std::string_view pattern;
  std::string_view type;
};

using namespace std::string_view_literals;
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";

// Every row but the last (plain text), in order. No fixed pattern holds a real "?" byte.
constexpr std::array<Signature, 50> kSignatures = {{
    {Test::htmlTag, "<!DOCTYPE HTML"sv, kHtml},
    {Test::htmlTag, "<HTML"sv, kHtml},
    {Test::htmlTag, "<HEAD"sv, kHtml},
    {Test::htmlTag, "<SCRIPT"sv, kHtml},
    {Test::htmlTag, "<IFRAME"sv, kHtml},
    {Test::htmlTag, "<H1"sv, kHtml},
    {Test::htmlTag, "<DIV"sv, kHtml},
    {Test::htmlTag, "<FONT"sv, kHtml},
    {Test::htmlTag, "<TABLE"sv, kHtml},
    {Test::htmlTag, "<A"sv, kHtml},
    {Test::htmlTag, "<STYLE"sv, kHtml},
    {Test::htmlTag, "<TITLE"sv, kHtml},
    {Test::htmlTag, "<B"sv, kHtml},
    {Test::htmlTag, "<BODY"sv, kHtml},
    {Test::htmlTag, "<BR"sv, kHtml},
    {Test::htmlTag, "<P"sv, kHtml},
    {Test::htmlTag, "<!--"sv, kHtml},
    {Test::afterSpace, "<?xml"sv, "text/xml; charset=utf-8"sv},
    {Test::fixed, "%PDF-"sv, "application/pdf"sv},
    {Test::fixed, "%!PS-Adobe-"sv, "application/postscript"sv},
    {Test::fixed, "\xFE\xFF??"sv, "text/plain; charset=utf-16be"sv},
    {Test::fixed, "\xFF\xFE??"sv, "text/plain; charset=utf-16le"sv},
    {Test::fixed, "\xEF\xBB\xBF?"sv, kTextUtf8},
    {Test::fixed, "\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {Test::fixed, "\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {Test::fixed, "BM"sv, "image/bmp"sv},
    {Test::fixed, "GIF87a"sv, "image/gif"sv},
    {Test::fixed, "GIF89a"sv, "image/gif"sv},
    {Test::fixed, "RIFF????WEBPVP"sv, "image/webp"sv},
    {Test::fixed, "\x89PNG\r\n\x1A\n"sv, "image/png"sv},
    {Test::fixed, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    {Test::fixed, "FORM????AIFF"sv, "audio/aiff"sv},
    {Test::fixed, "ID3"sv, "audio/mpeg"sv},
    {Test::fixed, "OggS\x00"sv, "application/ogg"sv},
    {Test::fixed, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {Test::fixed, "RIFF????AVI "sv, "video/avi"sv},
    {Test::fixed, "RIFF????WAVE"sv, "audio/wave"sv},
    {Test::mp4, ""sv, "video/mp4"sv},
    {Test::fixed, "\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    // 34 bytes of anything, then "LP".
    {Test::fixed, "??????????????????????????????????LP"sv, "application/vnd.ms-fontobject"sv},
    {Test::fixed, "\x00\x01\x00\x00"sv, "font/ttf"sv},
    {Test::fixed, "OTTO"sv, "font/otf"sv},
    {Test::fixed, "ttcf"sv, "font/collection"sv},
    {Test::fixed, "wOFF"sv, "font/woff"sv},
    {Test::fixed, "wOF2"sv, "font/woff2"sv},
    {Test::fixed, "\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {Test::fixed, "PK\x03\x04"sv, "application/zip"sv},
    {Test::fixed, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {Test::fixed, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {Test::fixed, "\0asm"sv, "application/wasm"sv},
}};

// Data that ends right after the tag does not match, because the byte behind the tag has to be
// seen as well.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    // The patterns are written in upper case, so only the data is folded: "<html>" matches
    // "<HTML".
    if (tag[i] >= 'A' && tag[i] <= 'Z' && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != tag[i]) return false;
  }
  // Without this check "<B" would also match "<BIG>", or any other tag that starts with the same
  // letter.
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool matchesFixed(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && data[i] != pattern[i]) return false;
  }
  return true;
}

// Reads a big-endian box size, the text "ftyp", the major brand, and then the compatible brands in
// steps of four bytes. Comparing three bytes lets "mp41" and "mp42" both pass.
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // Going through unsigned char matters: where char is signed, a byte such as 0x80 would be
  // sign-extended and spoil the size.
  auto byte = [data](size_t i) { return uint32_t{static_cast<unsigned char>(data[i])}; };
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The data is cut to kSniffLength before it gets here, so a box longer than 512 bytes is turned
  // down. A size of 16 or less passes if it is a multiple of 4, but then only the major brand can
  // match, as the loop below has no round.
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;  // major brand
  // Compatible brands; offset 12 holds the minor version. boxSize <= data.size() and both
  // multiples of 4 keep every 3-byte read inside the data.
  for (size_t offset = 16; offset < boxSize; offset += 4) {
    // A box size of 24 gives reads at offsets 16 and 20, the last one ending at byte 22.
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}
}  // namespace

// Tries the signatures in order and, when none matches, tells text from binary by looking for
// control bytes.
std::string_view sniffMediaType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  size_t start = 0;
  while (start < data.size() && isLeadingWhiteSpace(static_cast<unsigned char>(data[start])))
    ++start;
  // Kept apart from data, because the fixed and mp4 tests count their offsets from the real first
  // byte.
  std::string_view afterSpace = data.substr(start);

  for (const Signature& signature : kSignatures) {
    bool matched = false;
    switch (signature.test) {
      case Test::htmlTag:
        matched = matchesHtmlTag(afterSpace, signature.pattern);
        break;
      case Test::afterSpace:
        matched = afterSpace.starts_with(signature.pattern);
        break;
      case Test::fixed:
        matched = matchesFixed(data, signature.pattern);
        break;
      case Test::mp4:
        matched = matchesMp4(data);
        break;
    }
    if (matched) return signature.type;
  }
  // A single binary byte is enough to rule out text. Empty or all-blank data has nothing to scan
  // and ends as plain text.
  for (unsigned char c : afterSpace) {
    if (isBinaryDataByte(c)) return "application/octet-stream";
  }
  return kTextUtf8;
}
