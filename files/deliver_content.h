// Sending one file of a static tree: conditional requests, byte ranges (206, multipart, 416),
// the media type, and the bytes themselves straight from the page cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "files/preconditions.h"
#include "http/protocol/request.h"
#include "http/routing/answer.h"

// An open regular file and its facts, taken from the handle. The caller owns and closes `fd`;
// the views must outlive the answer's handler.
struct FileSubject {
  int fd = -1;  // read position at the start
  int64_t size = 0;
  FileTime mtime;
  std::string_view baseName;  // last element of the path that was opened, for the extension
  const std::string* bytes = nullptr;  // all `size` bytes, when already read: `fd` is not read
  // When set, the descriptor of `fd`, which the answer may keep rather than copy.
  std::shared_ptr<const Descriptor> shared = nullptr;
};

// Completes the answer: 200, 206, 304, 412, 416 or 500.
void deliverContent(Answer& answer, const Request& request, const FileSubject& file);
