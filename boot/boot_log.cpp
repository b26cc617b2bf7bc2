/*
 * Builds the two log lines of a boot query in per-thread strings, with client text escaped on the
 * way in, and hands both over in one call.
 */
#include "boot/boot_log.h"

#include <cstddef>

#include "base/log.h"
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
    // A line feed, 0x0A, has high half 0 and low half 10, so it comes out as the four characters
    // \x0a.
    const auto c = static_cast<unsigned char>(text[i++]);
    const char escaped[4] = {'\\', 'x', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 15]};
    out.append(escaped, sizeof escaped);
  }
}

void logBootQuery(std::string_view mac, const std::string* ksFile) {
  thread_local std::string request, outcome;
  // Assigning drops the text that this thread's previous query left.
  request.assign("Boot request for MAC: ");
  appendLogSafe(request, mac);
  if (ksFile != nullptr) {
    outcome.assign("  Found kickstart: ");
    appendLogSafe(outcome, *ksFile);
  } else {
    outcome.assign("  No kickstart for ");
    appendLogSafe(outcome, mac);
    outcome.append(", default boot");
  }
  logLines({request, outcome});
  releaseIfOversized(request);
  releaseIfOversized(outcome);
}
