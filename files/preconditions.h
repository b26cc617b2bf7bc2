// Conditional requests against a file's modification time, the only validator this service
// has: it sends no entity tag, so every tag comparison is with an absent tag.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/routing/answer.h"
#include "http/protocol/header_fields.h"
#include "http/protocol/request.h"

struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
};

// A time of exactly zero (the Unix epoch) means the file system gave no real time.
bool isTimeSet(FileTime t);

// "Last-Modified" in IMF-fixdate, whole seconds; nothing for an unset time.
void setLastModified(HeaderFields& header, FileTime t);

// Scans an entity-tag list ("If-Match", "If-None-Match") from the left and tells whether a "*"
// element comes before the end or before the first malformed element. Tags themselves never
// match, as there is no tag to match.
bool entityTagListHasStar(std::string_view value);

// Whether the value, blanks aside, begins with a well-formed entity tag.
bool startsWithEntityTag(std::string_view value);

// GET or HEAD, as sent.
bool isGetOrHead(std::string_view method);

// The "If-Modified-Since" rule alone (no "If-None-Match" involved): a GET or HEAD whose date is
// not earlier than the time, to the second.
bool notModifiedSince(const Request& request, FileTime t);

enum class Precondition { Proceed, NotModified, Failed };

// "If-Match", "If-Unmodified-Since", "If-None-Match" and "If-Modified-Since", in that order.
Precondition evaluatePreconditions(const Request& request, FileTime t);

// Whether an "If-Range" value lets the range field stand: a date equal to the time's second.
bool ifRangeValidates(std::string_view value, FileTime t);

// 304 without the fields that describe a body.
void writeNotModified(Answer& answer);
