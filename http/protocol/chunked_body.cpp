#include "http/protocol/chunked_body.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace {
// One whole line at the front of `in` without its line end; false while it is incomplete.
// `tooLong` is set when no line end can come within the allowance.
bool takeLine(std::string_view in, std::string_view& line, size_t& used, bool& tooLong) {
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl > ChunkedBody::kMaxLine) {
    tooLong = nl != std::string_view::npos || in.size() > ChunkedBody::kMaxLine;
    return false;
  }
  line = in.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  used = nl + 1;
  return true;
}

// "<hex>[ \t]*[;extension]": at most 16 digits and no more than fits a signed 64-bit length.
bool parseChunkSize(std::string_view line, uint64_t& size) {
  size_t end = line.find(';');
  if (end == std::string_view::npos) end = line.size();
  while (end > 0 && isSpaceOrTab(line[end - 1])) --end;
  std::optional<uint64_t> value = parseHexNumber(line.substr(0, end));
  if (!value || *value > static_cast<uint64_t>(INT64_MAX)) return false;
  size = *value;
  return true;
}
}  // namespace

ChunkedBody::Step ChunkedBody::decode(std::string_view in, uint64_t dataRoom, std::string* kept) {
  Step step;
  for (;;) {
    std::string_view rest = in.substr(step.consumed);
    std::string_view line;
    size_t used = 0;
    bool tooLong = false;
    switch (phase_) {
      case Phase::Done:
        step.status = Status::Ended;
        return step;
      case Phase::Failed:
        step.status = Status::Malformed;
        return step;
      case Phase::Data: {
        uint64_t take = std::min<uint64_t>({remaining_, dataRoom - step.data, rest.size()});
        if (kept) kept->append(rest.data(), take);
        step.consumed += take;
        step.data += take;
        remaining_ -= take;
        if (remaining_ == 0) phase_ = Phase::DataEnd;
        // More data to come, or the allowance is used up: what follows is the caller's to judge.
        if (remaining_ > 0 || step.data >= dataRoom) return step;
        continue;
      }
      case Phase::Size:
      case Phase::DataEnd:
      case Phase::Trailer:
        break;
    }
    if (!takeLine(rest, line, used, tooLong)) {
      if (tooLong) phase_ = Phase::Failed;
      step.status = tooLong ? Status::Malformed : Status::NeedMore;
      return step;
    }
    step.consumed += used;
    if (phase_ == Phase::DataEnd) {
      phase_ = line.empty() ? Phase::Size : Phase::Failed;
    } else if (phase_ == Phase::Trailer) {
      if (line.empty()) phase_ = Phase::Done;
    } else if (!parseChunkSize(line, remaining_)) {
      phase_ = Phase::Failed;
    } else {
      phase_ = remaining_ == 0 ? Phase::Trailer : Phase::Data;
    }
  }
}
