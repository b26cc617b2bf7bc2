// The start-up check of the install state folder.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/log.h"
#include "cmd/startup.h"

namespace {
Error checkWritableFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return pathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return pathError("stat", dir, ENOTDIR);
  // As the service's own user, and a read-only mount counts.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return pathError("access", dir, errno);
  return {};
}
}  // namespace

bool prepareInstallState(const std::string& dir) {
  std::vector<std::string> removed;
  Error err = checkWritableFolder(dir);
  if (!err) err = removeTemporaryFiles(dir, removed);
  if (err) {
    logf(
        "Warning: install state dir %s cannot be used (%v): create it as a folder the service "
        "may write, or build with INSTALL_STATE_DIR empty; serving without install-once",
        dir, err);
    return false;
  }
  for (const std::string& path : removed) logf("Removed unfinished install record %s", path);
  return true;
}
