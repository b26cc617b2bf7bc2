/*
 * Writes an install record as one line of JSON and reads it back at two depths. readRecordState
 * fetches just the first bytes, enough to tell the outcome, while readRecordFacts loads the text
 * and picks out members for display. Both judge the outcome by the fixed start that recordLine
 * produces, so its member order and spacing are part of the format.
 */
#include "boot/install_record.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/descriptor.h"
#include "boot/json_string.h"

namespace {
// These 19 bytes must match how recordLine begins a failed record; a space after the colon or
// another member in front would make failures read as installed.
constexpr std::string_view kFailedStart = "{\"outcome\":\"failed\"";

void appendUtcTime(std::string& out, time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  out.append(text, n);
}
}  // namespace

std::string_view outcomeName(InstallOutcome outcome) {
  return outcome == InstallOutcome::Failed ? "failed" : "installed";
}

std::string recordLine(const InstallReport& r) {
  std::string line = "{\"outcome\":";
  appendJsonString(line, outcomeName(r.outcome));
  line.append(",\"time\":\"");
  appendUtcTime(line, r.time);
  line.append("\",\"from\":");
  appendJsonString(line, r.from);
  line.append(",\"kickstartModified\":\"");
  appendUtcTime(line, r.kickstartModified);
  line.append("\"");
  if (r.outcome == InstallOutcome::Failed) {
    line.append(",\"text\":");
    appendJsonString(line, r.text);
  }
  line.append("}\n");
  return line;
}

InstallOutcome recordedOutcome(std::string_view text) {
  return text.starts_with(kFailedStart) ? InstallOutcome::Failed : InstallOutcome::Installed;
}

RecordState readRecordState(const std::string& path, Error& err) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // ENOTDIR means a parent in the path is no folder, so no record can lie there. Other errors,
    // such as EACCES, leave the question open and hold the machine.
    if (errno == ENOENT || errno == ENOTDIR) return RecordState::None;
    err = pathError("open", path, errno);
    return RecordState::Unreadable;
  }
  char start[kFailedStart.size()];
  size_t have = 0;
  // read() may deliver less than asked for, so the loop gathers bytes until the start is full or
  // the file ends. An empty file leaves `have` at 0 and counts as Installed.
  while (have < sizeof start) {
    const ssize_t n = ::read(fd.get(), start + have, sizeof start - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = pathError("read", path, errno);
      return RecordState::Unreadable;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return recordedOutcome({start, have}) == InstallOutcome::Failed ? RecordState::Failed
                                                                  : RecordState::Installed;
}

namespace {
// The text of the string member `key` of a record's one object, as this service writes it.
std::string memberText(std::string_view line, std::string_view key) {
  const std::string start = "\"" + std::string(key) + "\":";
  // Quotes inside a written value are escaped, so report text that contains "time": cannot be
  // mistaken for the member itself.
  const size_t at = line.find(start);
  std::string out;
  // When the key is not found this sum wraps, which is harmless as the npos test comes before
  // `pos` is used.
  size_t pos = at + start.size();
  if (at == std::string_view::npos || !readJsonString(line, pos, out)) return "";
  return out;
}
}  // namespace

bool readRecordFacts(const std::string& path, RecordFacts& out) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string line;
  char chunk[16384];
  while (line.size() < 2 * kMaxReportBody) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    line.append(chunk, static_cast<size_t>(n));
  }
  out.outcome = recordedOutcome(line);
  out.time = memberText(line, "time");
  out.text = memberText(line, "text");
  return true;
}

std::string_view lastLines(std::string_view text, size_t lines, size_t bytes) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  // Where the kept lines begin, one past the line feed before them.
  size_t start = text.size() + 1;
  for (size_t n = 0; n < lines; ++n) {
    // With "a\nb\nc" and two lines, `start` goes from 6 to 4 to 2 and leaves "b\nc". Below 2 there
    // is no room for an earlier line feed, and `start - 2` would wrap.
    const size_t nl = start >= 2 ? text.rfind('\n', start - 2) : std::string_view::npos;
    if (nl == std::string_view::npos) {
      start = 0;
      break;
    }
    start = nl + 1;
  }
  // For zero lines `start` is still one past the end, where substr would throw, so it is clamped
  // and gives an empty tail.
  std::string_view tail = text.substr(std::min(start, text.size()));
  if (tail.size() > bytes) tail.remove_prefix(tail.size() - bytes);
  return tail;
}
