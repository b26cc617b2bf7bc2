// The answers the front writes itself when a request head cannot be read: fixed bytes, named by
// the fault, with their status and body length known without reading them again.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/protocol/answer_plan.h"

// Why a head was refused; each maps to one early answer.
enum class ReadFailure {
  None,
  HeaderTooLarge,               // 431
  UnsupportedTransferEncoding,  // 501
  UnsupportedVersion,           // 505
  MissingHost,                  // 400 with reason text
  MalformedHost,                // 400 with reason text
  InvalidHeaderName,            // 400 with reason text
  Malformed,                    // plain 400
};

struct EarlyAnswer {
  int status = 0;
  std::string_view bytes;  // the whole answer, head and body
  size_t bodyBytes = 0;    // of which the body
  // Closed at once, or (a head too large, whose rest may still be on its way) half-closed with
  // a pause first, so the client reads the answer rather than a reset.
  Fate fate = Fate::Close;
  // For an answer of 500 or more, the cause as its log line gives it; empty for the others.
  std::string_view fault;
};

// The early answer for `failure`; none (status 0, no bytes) for ReadFailure::None.
EarlyAnswer earlyAnswer(ReadFailure failure);
