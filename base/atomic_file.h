// Files written whole or not at all: a crash at any moment leaves either the file as it was or
// the new one complete, never a part of it. The bytes go to a temporary file beside the target,
// which is synced, renamed over the target, and the folder synced, so the rename lasts too.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// A temporary file is named "." + the target's name + "." + 16 hexadecimal digits + this, so
// it never takes a name a caller gives, and a start-up can find what a crash left.
inline constexpr std::string_view kTemporarySuffix = ".partial";

// Writes `bytes` as the file `path`, whose folder exists. `beforeRename` runs once the temporary
// file is synced, just before the rename (tests end the process there). On failure the
// temporary file is removed and the target left as it was.
Error writeFileAtomically(const std::string& path, std::string_view bytes,
                          const std::function<void()>& beforeRename = {});

// Makes the folders of `path` that lie below the existing folder `root` (both cleaned, `path`
// below `root`), each synced into its parent.
Error makeFoldersBelow(std::string_view root, std::string_view path);

// Removes the temporary files that writes cut short left anywhere below the folder `root`
// (symbolic links are not followed); adds the paths removed to `removed`. The first failure
// ends the walk.
Error removeTemporaryFiles(const std::string& root, std::vector<std::string>& removed);
