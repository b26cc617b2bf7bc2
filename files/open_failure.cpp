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
// A socket, or a device without its driver: there, but never a file to serve, whatever the
// server's state.
bool cannotBeAFile(int err) {
  return err == ENXIO;
}

// The status of each proper prefix, following links: one that exists but is not a directory (a
// path through a regular file) makes the path missing. The whole path is not asked about: a file
// that is there but could not be opened (descriptors used up, say) is the server's failure, which
// a client tries again, not a missing file, which it gives up on.
LookupFailure walkPrefixes(std::string_view filePath) {
  std::string prefix;
  prefix.reserve(filePath.size());
  // A leading "/" alone is no prefix worth asking about.
  for (size_t slash = filePath.find('/', 1); slash != std::string_view::npos;
       slash = filePath.find('/', slash + 1)) {
    prefix.assign(filePath.substr(0, slash));
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return LookupFailure::Unexpected;
    if (!S_ISDIR(st.st_mode)) return LookupFailure::Missing;
  }
  return LookupFailure::Unexpected;
}
}  // namespace

LookupFailure classifyStatFailure(int err) {
  if (isMissing(err)) return LookupFailure::Missing;
  if (isForbidden(err)) return LookupFailure::Forbidden;
  return LookupFailure::Unexpected;
}

LookupFailure classifyOpenFailure(int err, std::string_view filePath) {
  if (isMissing(err) || cannotBeAFile(err)) return LookupFailure::Missing;
  if (isForbidden(err)) return LookupFailure::Forbidden;
  return walkPrefixes(filePath);
}
