// HTTP-date parsing over any text: a date that parses comes back the same through the form this
// service writes, and that form is always the fixed-length IMF-fixdate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/protocol/http_date.h"
#include "http/protocol/http_date_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<time_t> parsed = parseHttpDate(text);
  // Years past 9999 (reached by the leap second 23:59:60 of its last day) have no IMF-fixdate.
  constexpr time_t kYear10000 = 253402300800;
  if (!parsed || *parsed >= kYear10000) return 0;
  const std::string written = formatHttpDate(*parsed);
  if (written.size() != 29 || written.substr(25) != " GMT") std::abort();
  std::optional<time_t> again = parseHttpDate(written);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
