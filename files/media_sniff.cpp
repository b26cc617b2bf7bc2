// sniffMediaType: the byte patterns of the WHATWG MIME Sniffing standard, in their order.
#include <array>
#include <cstdint>

#include "files/media_types.h"

namespace {
constexpr size_t kSniffLength = 512;
constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";

bool isLeadingWhiteSpace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML tag opener matches in either letter case and must be followed by a blank or ">".
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (tag[i] >= 'A' && tag[i] <= 'Z' && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != tag[i]) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// Fixed bytes where "?" in `pattern` stands for any byte.
bool matchesPattern(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && data[i] != pattern[i]) return false;
  }
  return true;
}

bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&data](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[i]));
  };
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;  // major brand
  // Compatible brands; offset 12 holds the minor version, not a brand.
  for (size_t offset = 16; offset < boxSize; offset += 4) {
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

struct FixedSignature {
  std::string_view pattern;  // "?" matches any byte
  std::string_view type;
};

using namespace std::string_view_literals;

// Rows 19 to 37 and 39 to 50, tested at the first byte. None of these patterns holds a real
// "?" byte, so "?" can stand for "any byte".
constexpr std::array kFixedBeforeMp4 = {
    FixedSignature{"%PDF-"sv, "application/pdf"sv},
    FixedSignature{"%!PS-Adobe-"sv, "application/postscript"sv},
    FixedSignature{"\xFE\xFF??"sv, "text/plain; charset=utf-16be"sv},
    FixedSignature{"\xFF\xFE??"sv, "text/plain; charset=utf-16le"sv},
    FixedSignature{"\xEF\xBB\xBF?"sv, "text/plain; charset=utf-8"sv},
    FixedSignature{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    FixedSignature{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    FixedSignature{"BM"sv, "image/bmp"sv},
    FixedSignature{"GIF87a"sv, "image/gif"sv},
    FixedSignature{"GIF89a"sv, "image/gif"sv},
    FixedSignature{"RIFF????WEBPVP"sv, "image/webp"sv},
    FixedSignature{"\x89PNG\r\n\x1A\n"sv, "image/png"sv},
    FixedSignature{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    FixedSignature{"FORM????AIFF"sv, "audio/aiff"sv},
    FixedSignature{"ID3"sv, "audio/mpeg"sv},
    FixedSignature{"OggS\x00"sv, "application/ogg"sv},
    FixedSignature{"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    FixedSignature{"RIFF????AVI "sv, "video/avi"sv},
    FixedSignature{"RIFF????WAVE"sv, "audio/wave"sv},
};

constexpr std::array kFixedAfterMp4 = {
    FixedSignature{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    FixedSignature{"??????????????????????????????????LP"sv, "application/vnd.ms-fontobject"sv},
    FixedSignature{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    FixedSignature{"OTTO"sv, "font/otf"sv},
    FixedSignature{"ttcf"sv, "font/collection"sv},
    FixedSignature{"wOFF"sv, "font/woff"sv},
    FixedSignature{"wOF2"sv, "font/woff2"sv},
    FixedSignature{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    FixedSignature{"PK\x03\x04"sv, "application/zip"sv},
    FixedSignature{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    FixedSignature{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    FixedSignature{"\0asm"sv, "application/wasm"sv},
};

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};
}  // namespace

std::string_view sniffMediaType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  size_t firstNonWhiteSpace = 0;
  while (firstNonWhiteSpace < data.size() &&
         isLeadingWhiteSpace(static_cast<unsigned char>(data[firstNonWhiteSpace])))
    ++firstNonWhiteSpace;
  std::string_view afterWhiteSpace = data.substr(firstNonWhiteSpace);

  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(afterWhiteSpace, tag)) return "text/html; charset=utf-8";
  }
  if (afterWhiteSpace.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const FixedSignature& signature : kFixedBeforeMp4) {
    if (matchesPattern(data, signature.pattern)) return signature.type;
  }
  if (matchesMp4(data)) return "video/mp4";
  for (const FixedSignature& signature : kFixedAfterMp4) {
    if (matchesPattern(data, signature.pattern)) return signature.type;
  }
  for (unsigned char c : afterWhiteSpace) {
    if (isBinaryDataByte(c)) return "application/octet-stream";
  }
  return kTextUtf8;
}
