#include "files/open_failure.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

namespace {
bool isMissing(int err) {
  return err == ENOENT;
}
bool isForbidden(int err) {
  return err == EACCES || err == EPERM;
}

// The status of each prefix, following links; the first that is not a directory decides.
LookupFailure walkPrefixes(std::string_view filePath) {
  std::string prefix;
  prefix.reserve(filePath.size());
  size_t from = 1;  // a leading "/" alone is no prefix worth asking about
  for (;;) {
    size_t slash = filePath.find('/', from);
    prefix.assign(filePath.substr(0, slash));
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return LookupFailure::Unexpected;
    if (!S_ISDIR(st.st_mode)) return LookupFailure::Missing;
    if (slash == std::string_view::npos) return LookupFailure::Unexpected;
    from = slash + 1;
  }
}
}  // namespace

LookupFailure classifyStatFailure(int err) {
  if (isMissing(err)) return LookupFailure::Missing;
  if (isForbidden(err)) return LookupFailure::Forbidden;
  return LookupFailure::Unexpected;
}

LookupFailure classifyOpenFailure(int err, std::string_view filePath) {
  if (isMissing(err)) return LookupFailure::Missing;
  if (isForbidden(err)) return LookupFailure::Forbidden;
  return walkPrefixes(filePath);
}
