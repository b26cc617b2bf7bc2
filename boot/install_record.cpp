#include "boot/install_record.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "boot/json_string.h"

namespace {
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
    if (errno == ENOENT || errno == ENOTDIR) return RecordState::None;
    err = pathError("open", path, errno);
    return RecordState::Unreadable;
  }
  char start[kFailedStart.size()];
  size_t have = 0;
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
