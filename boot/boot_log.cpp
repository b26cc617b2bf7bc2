#include "boot/boot_log.h"

#include <charconv>
#include <cstddef>
#include <ctime>

#include "http/log.h"

namespace {
void appendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The "2025/03/07 09:05:01 " prefix that logLine puts before the first line; the second line of
// the pair needs its own, since logLine writes the whole message as one piece.
void appendLogTimestamp(std::string& out) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char year[16];
  auto res = std::to_chars(year, year + sizeof year, local.tm_year + 1900);
  for (std::ptrdiff_t pad = 4 - (res.ptr - year); pad > 0; --pad) out.push_back('0');
  out.append(year, res.ptr);
  out.push_back('/');
  appendTwoDigits(out, local.tm_mon + 1);
  out.push_back('/');
  appendTwoDigits(out, local.tm_mday);
  out.push_back(' ');
  appendTwoDigits(out, local.tm_hour);
  out.push_back(':');
  appendTwoDigits(out, local.tm_min);
  out.push_back(':');
  appendTwoDigits(out, local.tm_sec);
  out.push_back(' ');
}
}  // namespace

void appendLogSafe(std::string& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) >= 0x20 && text[run] != 0x7F)
      ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i++]);
    const char escaped[4] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 15]};
    out.append(escaped, sizeof escaped);
  }
}

void logBootQuery(std::string_view mac, const std::string* ksFile) {
  thread_local std::string message;
  message.clear();
  message.append("Boot request for MAC: ");
  appendLogSafe(message, mac);
  message.push_back('\n');
  appendLogTimestamp(message);
  if (ksFile != nullptr) {
    message.append("  Found kickstart: ");
    appendLogSafe(message, *ksFile);
  } else {
    message.append("  No kickstart for ");
    appendLogSafe(message, mac);
    message.append(", default boot");
  }
  logLine(message);
  constexpr size_t kKeptCapacity = 16 * 1024;
  if (message.capacity() > kKeptCapacity) std::string().swap(message);
}
