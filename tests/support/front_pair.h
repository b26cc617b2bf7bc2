// Serves one connection in-process over a socketpair: the test's bytes go in, the front's
// answer bytes come out, and the outcome says whether the front closed the connection or kept
// it waiting for the next request. No sleeps: the front runs on the calling thread, and a
// kept connection is recognised by the front asking for bytes when every byte has been read.
#pragma once

#include <string>
#include <string_view>

#include "http/routing/answer.h"

enum class Outcome { Kept, Closed };

struct FrontExchange {
  std::string out;  // every byte the front wrote
  Outcome outcome;
};

FrontExchange serveOnPair(const Handler& root, std::string_view in);
