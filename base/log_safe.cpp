#include "base/log_safe.h"

#include <cstddef>

#include "base/text.h"

void appendLogSafe(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) >= 0x20 && text[run] != 0x7F)
      ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i++]);
    const char escaped[4] = {'\\', 'x', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 15]};
    out.append(escaped, sizeof escaped);
  }
}
