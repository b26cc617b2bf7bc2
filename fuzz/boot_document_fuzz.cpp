// The boot document for any kernel, initrd and command-line texts: it must parse as strict
// JSON of the one shape Pixiecore reads, be valid UTF-8, and give back every text with each byte
// that begins no well-formed UTF-8 sequence replaced by U+FFFD. The checker here is written
// from RFC 8259 and RFC 3629 alone, apart from the writer. The boot answer's ready-made text
// must give the same bytes as the record for any settings and MAC text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "boot/boot_answer_text.h"
#include "boot/boot_document.h"

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one well-formed sequence at `i` (RFC 3629 section 4): its code point and length, or a
// length of 0.
std::pair<uint32_t, size_t> decodeUtf8(std::string_view s, size_t i) {
  // Offsets count from `i` and are not bounds-checked here: b(0) needs `i` inside the text, and
  // the later bytes are read only once the length check below has passed.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  uint32_t cp, min;
  // C0 and C1 are left out because they could only begin overlong forms of values below 0x80. They
  // fall through to the length of 0, as do stray continuation bytes (80 to BF) and F5 upwards,
  // which would pass 0x10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // `min` rejects overlong forms the lead byte lets through: E0 80 80 decodes to 0, below 0x800.
  // ED A0 80 decodes to 0xD800, a surrogate, and is refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeUtf8(s, i);
    if (n == 0) {
      out.append(kReplacement);
      // Stepping one byte, not the length the lead byte promised, gives a cut-off E2 82 two
      // replacements and lets a valid character right after a bad lead byte survive.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// A strict reader for the document's shape; any departure aborts.
class Reader {
 public:
  // Only a view is held, so the text must outlive the reader and stay unmodified.
  explicit Reader(std::string_view text) : s_(text) {}

  void expect(std::string_view literal) {
    // substr clips at the end of the text, so a document cut short compares unequal and aborts
    // too.
    if (s_.substr(pos_, literal.size()) != literal) std::abort();
    pos_ += literal.size();
  }
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool atEnd() const { return pos_ == s_.size(); }

  // Consumes both quotes and returns the unescaped bytes, so the caller compares content and the
  // writer is free to choose among equivalent escapes.
  std::string string() {
    expect("\"");
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) std::abort();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // JSON allows control characters inside a string only in escaped form.
      if (c < 0x20) std::abort();
      if (c != '\\') {
        auto [cp, n] = decodeUtf8(s_, pos_);
        if (n == 0) std::abort();  // raw bytes must be valid UTF-8
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (++pos_ >= s_.size()) std::abort();
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = hex4();
          // A low surrogate is valid only as the second half of a pair, which the branch below
          // consumes whole.
          if (cp >= 0xDC00 && cp <= 0xDFFF) std::abort();  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            expect("\\u");
            uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) std::abort();
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          std::abort();
      }
    }
  }

 private:
  uint32_t hex4() {
    // Checked once up front, so the four reads below stay in bounds.
    if (pos_ + 4 > s_.size()) std::abort();
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        std::abort();
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};
}  // namespace

// A mismatch aborts, which the fuzzer records as a crash. Input that runs out yields empty strings
// and zero counts, so even empty data makes a complete run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  BootDocument resp;
  resp.kernel = in.ConsumeRandomLengthString(128);
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
    resp.initrd.push_back(in.ConsumeRandomLengthString(128));
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    std::string key = in.ConsumeRandomLengthString(64);
    // A key drawn twice keeps its later value, so there may be fewer entries than draws.
    resp.cmdline[key] = in.ConsumeRandomLengthString(128);
  }
  std::string document;
  appendBootDocument(document, resp);

  Reader r(document);
  r.expect("{\"kernel\":");
  if (r.string() != replaceInvalid(resp.kernel)) std::abort();
  r.expect(",\"initrd\":[");
  for (size_t i = 0; i < resp.initrd.size(); ++i) {
    if (i > 0) r.expect(",");
    if (r.string() != replaceInvalid(resp.initrd[i])) std::abort();
  }
  r.expect("],\"cmdline\":{");
  bool first = true;
  // Members are matched by position in the container's own order. Distinct keys such as FF and FE
  // both become U+FFFD, and the repeated name is accepted.
  for (const auto& [key, value] : resp.cmdline) {
    if (!first) r.expect(",");
    first = false;
    if (r.string() != replaceInvalid(key)) std::abort();
    r.expect(":");
    if (r.string() != replaceInvalid(value)) std::abort();
  }
  r.expect("}}\n");
  // Nothing may follow the closing newline.
  if (!r.atEnd()) std::abort();

  const std::string base = in.ConsumeRandomLengthString(64);
  const std::string os = in.ConsumeRandomLengthString(64);
  const std::string mac = in.ConsumeRandomLengthString(64);
  const BootAnswerText text(base, os);
  BootDocument machine;
  // Each fuzzed piece is followed by ASCII, so a sequence cut off at its end cannot be completed
  // by the next piece.
  machine.kernel = base + "/netinstall/" + os + "/images/pxeboot/vmlinuz";
  machine.initrd = {base + "/netinstall/" + os + "/images/pxeboot/initrd.img"};
  machine.cmdline["inst.repo"] = base + "/netinstall/" + os + "/";
  std::string expected;
  appendBootDocument(expected, machine);
  if (text.withoutKickstart() != expected) std::abort();
  // Added only after the first comparison, so one record serves both forms of the answer.
  machine.cmdline["inst.ks"] = base + "/kickstarts/" + mac + ".ks";
  expected.clear();
  appendBootDocument(expected, machine);
  std::string got;
  text.appendWithKickstart(got, mac);
  if (got != expected) std::abort();
  return 0;
}
