/*
 * Turns escaped URL text into plain bytes and back, one pass each way; only decoding can fail.
 */
#include "http/protocol/url.h"

#include "base/char_classes.h"
#include "base/text.h"

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  if (!percentDecodeInto(text, out)) return std::nullopt;
  return out;
}

bool percentDecodeInto(std::string_view text, std::string& out) {
  // Cleared before `text` is read, so `text` must not point into `out`.
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // "%4" fails here (0 + 2 >= 2), while "%41" goes on to give 4 * 16 + 1 = 65, "A". On failure
    // `out` holds what was decoded so far.
    if (i + 2 >= text.size()) return false;
    int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    if (isKeptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      appendHexPair(out, c, kUpperHexDigits);
    }
  }
  return out;
}
