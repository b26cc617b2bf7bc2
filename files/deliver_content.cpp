#include "files/deliver_content.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "files/byte_ranges.h"
#include "files/media_sniff.h"
#include "files/media_types.h"
#include "files/multipart_body.h"

namespace {
constexpr size_t kSniffLength = 512;

// Error answers describe no file: validators and encodings set for it go first.
void contentError(Answer& w, int status, std::string_view text) {
  HeaderFields& h = w.header();
  h.del("Cache-Control");
  h.del("Content-Encoding");
  h.del("Etag");
  h.del("Last-Modified");
  answerPlainError(w, status, text);
}

std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The type by extension, else by the first bytes; nothing when the read position cannot be
// put back after sniffing.
std::optional<std::string> contentTypeOf(const FileSubject& file) {
  if (auto byName = mediaTypeOf(extensionOf(file.baseName))) return byName;
  // Only the bytes the file announces: a pipe or device of size 0 is never read, since it could
  // hand out bytes that are no part of the answer, or none at all.
  char buf[kSniffLength];
  const size_t want = file.size < 0 ? 0 : std::min(sizeof buf, static_cast<size_t>(file.size));
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(file.fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read failure leaves what was read
    got += static_cast<size_t>(n);
  }
  std::string type(sniffMediaType(std::string_view(buf, got)));
  if (want > 0 && ::lseek(file.fd, 0, SEEK_SET) != 0) return std::nullopt;
  return type;
}

// The range field, or nothing when "If-Range" says the representation has changed.
std::string_view usableRangeField(const Request& request, FileTime mtime) {
  std::string_view field = request.header.get("Range");
  if (field.empty() || !isGetOrHead(request.method)) return field;
  std::string_view ifRange = request.header.get("If-Range");
  if (!ifRange.empty() && !ifRangeValidates(ifRange, mtime)) return {};
  return field;
}

// Writes the parts one after another on this thread; a failed write ends the body early and
// the front closes the connection.
void sendMultipart(Answer& w, const FileSubject& file, const MultipartBody& body,
                   const std::vector<ByteRange>& ranges) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (w.write(body.partHeader(i, ranges[i])).err) return;
    WriteResult sent = w.sendFile(file.fd, ranges[i].start, ranges[i].length);
    if (sent.err || sent.taken != ranges[i].length) return;
  }
  w.write(body.closing());
}
}  // namespace

void deliverContent(Answer& w, const Request& request, const FileSubject& file) {
  HeaderFields& h = w.header();
  setLastModified(h, file.mtime);

  switch (evaluatePreconditions(request, file.mtime)) {
    case Precondition::Failed:
      w.sendStatus(412);
      return;
    case Precondition::NotModified:
      writeNotModified(w);
      return;
    case Precondition::Proceed:
      break;
  }

  std::string_view rangeField = usableRangeField(request, file.mtime);

  std::optional<std::string> contentType = contentTypeOf(file);
  if (!contentType) {
    contentError(w, 500, "seeker can't seek");
    return;
  }
  h.set("Content-Type", *contentType);

  RangeRequest parsed = parseByteRanges(rangeField, file.size);
  std::vector<ByteRange> ranges;
  switch (parsed.failure) {
    case RangeFailure::Invalid:
      contentError(w, 416, "invalid range");
      return;
    case RangeFailure::NoOverlap:
      if (file.size > 0) {
        h.set("Content-Range", "bytes */" + std::to_string(file.size));
        contentError(w, 416, "invalid range: failed to overlap");
        return;
      }
      break;  // an empty file is sent whole
    case RangeFailure::None:
      // Ranges adding up to more than the file cost more than the file: send it whole.
      if (!rangesExceed(parsed.ranges, file.size)) ranges = std::move(parsed.ranges);
      break;
  }

  const bool head = request.method == "HEAD";
  h.set("Accept-Ranges", "bytes");

  if (ranges.empty()) {
    h.set("Content-Length", std::to_string(file.size));
    w.sendStatus(200);
    if (!head) w.sendFile(file.fd, 0, file.size);
    return;
  }

  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    h.set("Content-Range", contentRangeValue(r, file.size));
    h.set("Content-Length", std::to_string(r.length));
    w.sendStatus(206);
    if (!head) w.sendFile(file.fd, r.start, r.length);
    return;
  }

  std::string boundary;
  if (makeBoundary(boundary)) {
    h.del("Accept-Ranges");
    contentError(w, 500, "500 Internal Server Error");
    return;
  }
  MultipartBody body(std::move(boundary), *contentType, file.size);
  h.set("Content-Type", body.mediaType());
  h.set("Content-Length", std::to_string(body.length(ranges)));
  w.sendStatus(206);
  if (!head) sendMultipart(w, file, body, ranges);
}
