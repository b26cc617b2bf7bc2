// An answer's head as bytes, from what is decided about it: the status, the handler's fields,
// the plan (framing and the connection's word) and the date. Pure, so its every rule can be
// read and tested in one place.
#pragma once

#include <string>
#include <string_view>

#include "http/protocol/answer_plan.h"
#include "http/protocol/header_fields.h"

// Appends the status line, the handler's fields sorted by name (each value on one line, trimmed),
// "Date: <date>" unless the handler set a Date, then the front's own Content-Length, Connection
// and Transfer-Encoding as `plan` says, and the blank line. The handler's fields that the front
// decides alone are left out: Transfer-Encoding always, Content-Length where the status allows
// no body or the body is chunked, Content-Type on a 304, and Connection where the plan drops it.
// Allocates nothing beyond `out` for up to 16 fields.
void appendAnswerHead(std::string& out, const AnswerPlan& plan, bool http11, int status,
                      const HeaderFields& fields, std::string_view date);
