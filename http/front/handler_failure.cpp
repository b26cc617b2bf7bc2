/*
 * Turns up to 64 stack frames into text for one log entry, still written without them if symbol
 * lookup fails.
 */
#include "http/front/handler_failure.h"

#include <execinfo.h>

#include <cstdlib>

#include "base/log.h"

namespace {
constexpr size_t kMaxTrace = 65536;
}

void logHandlerFailure(const std::string& remoteAddr, std::string_view what) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string trace;
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && trace.size() < kMaxTrace; ++i)
      trace.append(symbols[i]).push_back('\n');
    // The strings live in the same block as the array.
    std::free(symbols);
  }
  // The last symbol appended can overshoot the loop's check.
  if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
  logf("http: panic serving %v: %v\n%s", remoteAddr, what, trace);
}
