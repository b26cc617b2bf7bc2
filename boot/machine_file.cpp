#include "boot/machine_file.h"

#include "base/path_clean.h"
#include "base/text.h"

bool machineFilePath(std::string& out, std::string_view folder, std::string_view cleanedFolder,
                     std::string_view mac, std::string_view suffix) {
  thread_local std::string name;
  name.assign(mac).append(suffix);
  joinPathInto(out, folder, name);
  releaseIfOversized(name);
  // ".." in the MAC text must not reach files beside the folder.
  if (!liesBelow(cleanedFolder, out)) return false;
  return out.find('\0') == std::string::npos;
}
