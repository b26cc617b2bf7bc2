/*
 * Reads a file in chunks and hands its lines to a callback. Each chunk is appended to the
 * unfinished line in the buffer, complete lines go out as views, and the rest waits for the next
 * chunk. The buffer changes afterwards, so a callback must copy what it wants to keep.
 */
#include "files/file_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/descriptor.h"

namespace {
void passLine(std::string_view line, const std::function<void(std::string_view)>& onLine) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  onLine(line);
}
}  // namespace

FileLinesResult readFileLines(const std::string& path,
                              const std::function<void(std::string_view)>& onLine) {
  FileLinesResult result;
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return result;
  result.opened = true;

  // Holds the unfinished line; never more than one chunk beyond the line limit.
  std::vector<char> buffer;
  char chunk[16 * 1024];
  while (true) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.failure = pathError("read", path, errno);
      return result;
    }
    if (n == 0) break;
    buffer.insert(buffer.end(), chunk, chunk + n);

    std::string_view pending(buffer.data(), buffer.size());
    size_t start = 0;
    for (size_t lf = pending.find('\n'); lf != std::string_view::npos;
         lf = pending.find('\n', start)) {
      // The overlong line stays at the front of the buffer, so the size check after the erase
      // reports it.
      if (lf - start > kMaxLineLength) break;
      passLine(pending.substr(start, lf - start), onLine);
      start = lf + 1;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    if (buffer.size() > kMaxLineLength) {
      result.failure = Error("read " + path + ": line too long");
      return result;
    }
  }
  // After a final line feed the buffer is empty, so no extra empty line is passed on.
  if (!buffer.empty()) passLine(std::string_view(buffer.data(), buffer.size()), onLine);
  return result;
}
