#include "files/deliver_content.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/byte_ranges.h"
#include "files/media_sniff.h"
#include "files/media_types.h"
#include "files/multipart_body.h"
#include "http/routing/server_fault_log.h"

namespace {
// Error answers describe no file: validators and encodings set for it go first.
void contentError(Answer& answer, int status, std::string_view text) {
  HeaderFields& h = answer.header();
  h.del("Cache-Control");
  h.del("Content-Encoding");
  h.del("Etag");
  h.del("Last-Modified");
  answerPlainError(answer, status, text);
}

std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The type by extension, else by the first bytes, read at their offset (the descriptor may be
// shared by answers running at once); nothing for a file whose bytes cannot be read twice.
// The views are of tables that live as long as the process.
std::optional<std::string_view> contentTypeOf(const FileSubject& file) {
  if (std::string_view byName = mediaTypeViewOf(extensionOf(file.baseName)); !byName.empty())
    return byName;
  if (file.bytes) return sniffMediaType(std::string_view(*file.bytes).substr(0, kSniffLength));
  // Only the bytes the file announces: a pipe or device of size 0 is never read, since it could
  // hand out bytes that are no part of the answer, or none at all.
  char buf[kSniffLength];
  const size_t want = file.size < 0 ? 0 : std::min(sizeof buf, static_cast<size_t>(file.size));
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(file.fd, buf + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE) return std::nullopt;  // bytes that cannot be read again
    if (n <= 0) break;                                  // a read failure leaves what was read
    got += static_cast<size_t>(n);
  }
  return sniffMediaType(std::string_view(buf, got));
}

// The range field, or nothing when "If-Range" says the representation has changed.
std::string_view usableRangeField(const Request& request, FileTime mtime) {
  std::string_view field = request.header.get("Range");
  if (field.empty() || !isGetOrHead(request.method)) return field;
  std::string_view ifRange = request.header.get("If-Range");
  if (!ifRange.empty() && !ifRangeValidates(ifRange, mtime)) return {};
  return field;
}

// The conditional fields decide first: true when they have answered (412 or 304).
bool answeredByPreconditions(Answer& answer, const Request& request, FileTime mtime) {
  switch (evaluatePreconditions(request, mtime)) {
    case Precondition::Failed:
      answer.setStatus(412);
      return true;
    case Precondition::NotModified:
      writeNotModified(answer);
      return true;
    case Precondition::Proceed:
      break;
  }
  return false;
}

// The ranges to send, empty for the whole file; nothing once a 416 has answered.
std::optional<std::vector<ByteRange>> rangesToSend(Answer& answer, std::string_view rangeField,
                                                   int64_t size) {
  RangeRequest parsed = parseByteRanges(rangeField, size);
  switch (parsed.failure) {
    case RangeFailure::Invalid:
      contentError(answer, 416, "invalid range");
      return std::nullopt;
    case RangeFailure::NoOverlap:
      if (size > 0) {
        answer.header().set("Content-Range", "bytes */" + std::to_string(size));
        contentError(answer, 416, "invalid range: failed to overlap");
        return std::nullopt;
      }
      break;  // an empty file is sent whole
    case RangeFailure::None:
      // Ranges adding up to more than the file cost more than the file: send it whole.
      if (!rangesExceed(parsed.ranges, size)) return std::move(parsed.ranges);
      break;
  }
  return std::vector<ByteRange>();
}

// `length` bytes of the file from `start`, from the bytes already read when there are some.
WriteResult sendBytesOf(Answer& answer, const FileSubject& file, int64_t start, int64_t length) {
  if (!file.bytes && file.shared) return answer.sendFile(file.shared, start, length);
  if (!file.bytes) return answer.sendFile(file.fd, start, length);
  return answer.write(std::string_view(*file.bytes)
                          .substr(static_cast<size_t>(start), static_cast<size_t>(length)));
}

void sendWhole(Answer& answer, const FileSubject& file, bool head) {
  answer.header().set("Content-Length", std::to_string(file.size));
  answer.setStatus(200);
  if (!head) sendBytesOf(answer, file, 0, file.size);
}

void sendOneRange(Answer& answer, const FileSubject& file, const ByteRange& range, bool head) {
  HeaderFields& h = answer.header();
  h.set("Content-Range", contentRangeValue(range, file.size));
  h.set("Content-Length", std::to_string(range.length));
  answer.setStatus(206);
  if (!head) sendBytesOf(answer, file, range.start, range.length);
}

// Writes the parts one after another on this thread; a failed write ends the body early and
// the front closes the connection.
void sendParts(Answer& answer, const FileSubject& file, const MultipartBody& body,
               const std::vector<ByteRange>& ranges) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (answer.write(body.partHeader(i, ranges[i])).err) return;
    WriteResult sent = sendBytesOf(answer, file, ranges[i].start, ranges[i].length);
    if (sent.err || sent.taken != ranges[i].length) return;
  }
  answer.write(body.closing());
}

void sendMultipart(Answer& answer, const Request& request, const FileSubject& file,
                   std::string_view contentType, const std::vector<ByteRange>& ranges, bool head) {
  BoundaryResult made = makeBoundary();
  HeaderFields& h = answer.header();
  if (made.err) {
    logServerFault(500, request.method, request.target, made.err.text());
    h.del("Accept-Ranges");
    contentError(answer, 500, "500 Internal Server Error");
    return;
  }
  MultipartBody body(std::move(made.boundary), std::string(contentType), file.size);
  h.set("Content-Type", body.mediaType());
  h.set("Content-Length", std::to_string(body.length(ranges)));
  answer.setStatus(206);
  if (!head) sendParts(answer, file, body, ranges);
}
}  // namespace

void deliverContent(Answer& answer, const Request& request, const FileSubject& file) {
  setLastModified(answer.header(), file.mtime);
  if (answeredByPreconditions(answer, request, file.mtime)) return;

  std::string_view rangeField = usableRangeField(request, file.mtime);
  std::optional<std::string_view> contentType = contentTypeOf(file);
  if (!contentType) {
    logServerFault(500, request.method, request.target,
                   pathError("pread", file.baseName, ESPIPE).text() +
                       " (no media type by name, and its first bytes cannot be read again)");
    contentError(answer, 500, "seeker can't seek");
    return;
  }
  answer.header().set("Content-Type", *contentType);
  std::optional<std::vector<ByteRange>> ranges = rangesToSend(answer, rangeField, file.size);
  if (!ranges) return;

  const bool head = request.method == "HEAD";
  answer.header().set("Accept-Ranges", "bytes");
  if (ranges->empty()) {
    sendWhole(answer, file, head);
  } else if (ranges->size() == 1) {
    sendOneRange(answer, file, ranges->front(), head);
  } else {
    sendMultipart(answer, request, file, *contentType, *ranges, head);
  }
}
