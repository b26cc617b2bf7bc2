#include "files/media_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace std::string_literals;

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

struct SniffCase {
  std::string name;
  std::string data;
  std::string type;
};
void PrintTo(const SniffCase& c, std::ostream* os) {
  *os << c.name;
}

// An ftyp box of `size` bytes (big-endian) whose major brand is `major` and with compatible
// brands at offset 16 on, padded with "x" or cut to `total` bytes.
std::string ftypBox(uint32_t size, std::string_view major, std::string_view compatible,
                    size_t total) {
  std::string box;
  for (int shift : {24, 16, 8, 0}) box.push_back(static_cast<char>(size >> shift));
  box += "ftyp";
  box += major;
  box += "0000";  // minor version
  box += compatible;
  box.resize(total, 'x');
  return box;
}

std::string eot(size_t size) {
  std::string data(size, 'x');
  if (size >= 36) data.replace(34, 2, "LP");
  return data;
}

class SniffTable : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTable, FindsType) {
  EXPECT_EQ(sniffMediaType(GetParam().data), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SniffTable,
    testing::Values(
        SniffCase{"Empty", "", kText},
        // HTML tags: after white space, any letter case, a blank or ">" must follow.
        SniffCase{"HtmlAfterBlanks", "  <HTML>", kHtml},
        SniffCase{"HtmlAfterAllWhiteSpace", "\t\n\x0C\r <html>", kHtml},
        SniffCase{"DoctypeMixedCase", "<!doctype HtMl>", kHtml},
        SniffCase{"TagThenBlank", "<p class=x", kHtml}, SniffCase{"CommentTag", "<!-- x", kHtml},
        SniffCase{"TagWithoutTerminator", "<html", kText},
        SniffCase{"TagFollowedByLetter", "<bx>", kText},
        SniffCase{"VerticalTabIsNotWhiteSpace", "\x0B<html>", kBinary},
        SniffCase{"Xml", " <?xml version", "text/xml; charset=utf-8"},
        SniffCase{"XmlIsCaseSensitive", "<?XML version", kText},
        // Fixed rows are tested at the first byte only.
        SniffCase{"Pdf", "%PDF-1.4", "application/pdf"},
        SniffCase{"PdfAfterBlanks", "  %PDF-1.4", kText},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        // Byte-order marks need at least 4 bytes.
        SniffCase{"Utf16BeBom", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16BeBomTooShort", "\xFE\xFF\0"s, kBinary},
        SniffCase{"Utf16LeBom", "\xFF\xFEx\0"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8BomWithText", "\xEF\xBB\xBFx", kText},
        SniffCase{"Utf8BomAloneViaLastRow", "\xEF\xBB\xBF", kText},
        SniffCase{"Icon", "\0\0\1\0"s, "image/x-icon"},
        SniffCase{"Cursor", "\0\0\2\0"s, "image/x-icon"}, SniffCase{"Bmp", "BM", "image/bmp"},
        SniffCase{"Gif87", "GIF87a", "image/gif"}, SniffCase{"Gif89", "GIF89a", "image/gif"},
        SniffCase{"Webp", "RIFF\1\2\3\4WEBPVP8 ", "image/webp"},
        SniffCase{"Png", "\x89PNG\r\n\x1A\n", "image/png"},
        SniffCase{"PngTruncated", "\x89PNG\r\n\x1A", kBinary},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        SniffCase{"Aiff", "FORM\0\0\0\0AIFF"s, "audio/aiff"},
        SniffCase{"Mp3", "ID3\3", "audio/mpeg"}, SniffCase{"Ogg", "OggS\0"s, "application/ogg"},
        SniffCase{"OggWithoutZero", "OggS\1", kBinary},
        SniffCase{"Midi", "MThd\0\0\0\6"s, "audio/midi"},
        SniffCase{"Avi", "RIFF\0\0\0\0AVI "s, "video/avi"},
        SniffCase{"Wave", "RIFF\0\0\0\0WAVE"s, "audio/wave"},
        // MP4: box size a multiple of 4 within the data, "ftyp", "mp4" as a brand.
        SniffCase{"Mp4MajorBrand", ftypBox(24, "mp42", "isom", 24), "video/mp4"},
        SniffCase{"Mp4CompatibleBrand", ftypBox(24, "isom", "avc1mp41", 24), "video/mp4"},
        SniffCase{"Mp4MajorBrandBoxSizeZero", ftypBox(0, "mp41", "", 12), "video/mp4"},
        SniffCase{"Mp4MinorVersionIsNoBrand", ftypBox(16, "isom", "", 16).replace(12, 3, "mp4"),
                  kBinary},
        SniffCase{"Mp4BrandBeyondBox", ftypBox(16, "isom", "mp41", 24), kBinary},
        SniffCase{"Mp4BoxLongerThanData", ftypBox(28, "mp42", "", 24), kBinary},
        SniffCase{"Mp4BoxSizeNotMultipleOf4", ftypBox(22, "mp42", "", 24), kBinary},
        SniffCase{"Mp4TooShort", ftypBox(8, "mp4", "", 11), kBinary},
        SniffCase{"Webm", "\x1A\x45\xDF\xA3", "video/webm"},
        SniffCase{"EmbeddedOpenType", eot(36), "application/vnd.ms-fontobject"},
        SniffCase{"EmbeddedOpenTypeNeeds36Bytes", eot(35).replace(33, 2, "LP"), kText},
        SniffCase{"TrueType", "\0\1\0\0"s, "font/ttf"}, SniffCase{"OpenType", "OTTO", "font/otf"},
        SniffCase{"FontCollection", "ttcf", "font/collection"},
        SniffCase{"Woff", "wOFF", "font/woff"}, SniffCase{"Woff2", "wOF2", "font/woff2"},
        SniffCase{"Gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\3\4"s, "application/zip"},
        SniffCase{"Rar4", "Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1A\x07\1\0"s, "application/x-rar-compressed"},
        SniffCase{"Wasm", "\0asm\1\0\0\0"s, "application/wasm"},
        // The last rows: text unless a binary data byte appears.
        SniffCase{"PlainText", "hello\tworld\r\n\x1B[0m\x0C", kText},
        SniffCase{"BinaryByte", "hello\x01", kBinary}, SniffCase{"BinaryZero", "abc\0"s, kBinary},
        SniffCase{"HighBytesAreText", "caf\xC3\xA9", kText},
        // Earlier rows win: "<html>" is tested before the byte-order marks.
        SniffCase{"OrderHtmlBeforeBinary", "<html>\x01", kHtml}),
    [](const testing::TestParamInfo<SniffCase>& info) { return info.param.name; });

TEST(Sniff, LooksAtNoMoreThan512Bytes) {
  std::string data(512, 'a');
  EXPECT_EQ(sniffMediaType(data + '\x01'), kText);
  data[511] = '\x01';
  EXPECT_EQ(sniffMediaType(data), kBinary);

  // An MP4 box that only fits when more than 512 bytes count.
  std::string box = ftypBox(516, "isom", "", 516);
  box.replace(512, 3, "mp4");
  EXPECT_EQ(sniffMediaType(box), kBinary);
}

TEST(Sniff, ReadsOnlyTheGivenBytes) {
  // The bytes after the view would complete "<html>" and the PNG signature.
  std::string buffer = "<html>";
  EXPECT_EQ(sniffMediaType(std::string_view(buffer).substr(0, 5)), kText);
  buffer = "\x89PNG\r\n\x1A\n";
  EXPECT_EQ(sniffMediaType(std::string_view(buffer).substr(0, 7)), kBinary);
}
}  // namespace
