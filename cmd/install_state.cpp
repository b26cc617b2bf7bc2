// The start-up check of the install state folder.
#include "cmd/install_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/log.h"
#include "base/path_clean.h"
#include "boot/install_record.h"
#include "boot/machine_file.h"
#include "tracking/machines_json.h"

namespace {
Error checkWritableFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return pathError("stat", dir, errno);
  // Needed beside the access test, which a plain file with write and execute permission would
  // pass.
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
  // Clean-up runs only in a folder that passed the check, and its failure also turns install-once
  // off.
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

// Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
// and opens it again: a'b becomes 'a'\''b'.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

namespace {
// What the view shows of a failed install's text: its last lines, as the installer's log ends.
constexpr size_t kShownLines = 20;
constexpr size_t kShownBytes = 4096;

// Milliseconds since 1970, or 0 for text that is empty, malformed or has anything after the "Z".
// timegm takes the fields as UTC whatever the local time zone.
int64_t parseUtcMs(const std::string& text) {
  tm t{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
  if (end == nullptr || *end != '\0') return 0;
  return int64_t(timegm(&t)) * 1000;
}
}  // namespace

std::function<void(MachineView&)> installRecordReader(const std::string& stateDir) {
  return [stateDir, root = cleanPath(stateDir)](MachineView& m) {
    std::string path;
    if (!m.mac || !machineFilePath(path, stateDir, root, *m.mac, kRecordSuffix)) return;
    // Set before the record is read, so the command is there even when reading fails. The "--"
    // keeps rm from taking a path that begins with "-" as an option.
    m.rearmCommand = "rm -- " + shellQuoted(path);
    RecordFacts facts;
    if (!readRecordFacts(path, facts)) return;
    // A record without a usable time, such as one made by hand, leaves `outcomeMs` as the caller
    // had it.
    if (const int64_t ms = parseUtcMs(facts.time)) m.outcomeMs = ms;
    if (facts.outcome == InstallOutcome::Failed)
      m.outcomeLines.assign(lastLines(facts.text, kShownLines, kShownBytes));
  };
}
