// The precondition fields over any values and times. The service sends no entity tag, so the
// outcome follows from a few facts: which fields are present, whether a list holds "*", and
// how the dates compare. The checks below hold whatever the parsing details.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/preconditions.h"
#include "http/protocol/http_date_parse.h"

namespace {
constexpr const char* kFields[] = {"If-Match", "If-Unmodified-Since", "If-None-Match",
                                   "If-Modified-Since"};
constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "get", "OPTIONS"};

bool hasStar(std::string_view v) {
  return v.find('*') != std::string_view::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Request request;
  request.method = in.PickValueInArray(kMethods);
  const FileTime t{in.ConsumeIntegral<int64_t>(), in.ConsumeIntegralInRange<int64_t>(0, 999999999)};
  bool present[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!in.ConsumeBool()) continue;
    std::string value = in.ConsumeRandomLengthString(256);
    present[i] = !value.empty();  // an empty field counts as absent
    request.header.add(kFields[i], value);
  }
  const std::string ifRange = in.ConsumeRandomLengthString(256);

  // A list without "*" never holds it.
  for (int i : {0, 2}) {
    if (!present[i]) continue;
    std::string_view v = request.header.get(kFields[i]);
    if (entityTagListHasStar(v) && !hasStar(v)) std::abort();
  }

  const Precondition got = evaluatePreconditions(request, t);
  const bool getOrHead = request.method == "GET" || request.method == "HEAD";
  if (!present[0] && !present[1] && !present[2] && !present[3] && got != Precondition::Proceed)
    std::abort();
  if (got == Precondition::Failed && !present[0] && !present[1] && !present[2]) std::abort();
  if (got == Precondition::NotModified && !getOrHead) std::abort();
  if (got == Precondition::NotModified && !present[2] && !present[3]) std::abort();
  // A tag list without "*" can only fail: no tag ever matches.
  if (present[0] && !hasStar(request.header.get("If-Match")) && got != Precondition::Failed)
    std::abort();
  // With If-Match passed or absent, an If-None-Match without "*" settles it: If-Modified-Since
  // is not consulted.
  if (present[2] && !hasStar(request.header.get("If-None-Match")) &&
      got == Precondition::NotModified)
    std::abort();

  if (ifRangeValidates(ifRange, t)) {
    if (startsWithEntityTag(ifRange) || !isTimeSet(t)) std::abort();
    std::optional<time_t> date = parseHttpDate(ifRange);
    if (!date || *date != t.sec) std::abort();
  }
  return 0;
}
