// Any bytes must come out as one JSON string in valid UTF-8 with no raw control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "boot/json_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  appendJsonString(out, in);

  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
  std::string_view body(out.data() + 1, out.size() - 2);
  for (size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20) std::abort();
    if (c == '"') std::abort();  // an unescaped quote would end the string early
    if (c == '\\') {
      if (i + 1 >= body.size()) std::abort();
      i += body[i + 1] == 'u' ? 6 : 2;
      if (i > body.size()) std::abort();
      continue;
    }
    const size_t length = utf8SequenceLength(body.substr(i));
    if (length == 0) std::abort();
    i += length;
  }
  return 0;
}
