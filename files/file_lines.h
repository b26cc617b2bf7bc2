// Reading a small host text file line by line, for files read once at first use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

// Lines longer than this end the reading: host files never need them, and it bounds memory.
inline constexpr size_t kMaxLineLength = 64 * 1024;

struct FileLinesResult {
  bool opened = false;
  // Set when the file opened but could not be read to its end (a read failure or a line
  // longer than kMaxLineLength); the lines before the failure were passed on.
  Error failure;
};

// Passes each line of the file at `path` to `onLine`, without its line feed and without a
// carriage return before it. A last line without a line feed counts.
FileLinesResult readFileLines(const std::string& path,
                              const std::function<void(std::string_view)>& onLine);
