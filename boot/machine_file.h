// Where the files of one machine lie: its kickstart in the kickstart root, its install record in
// the install state folder. Both are named after the MAC text by the same rules, so a MAC that
// could not have a kickstart can have no record, and no name leads outside its folder.
#pragma once

#include <string>
#include <string_view>

// Sets `out` to `folder` joined with `mac` + `suffix`, cleaned; false when that lies outside
// `cleanedFolder` (`folder` cleaned) or holds a NUL, which would cut the path short for the
// system and name another file.
bool machineFilePath(std::string& out, std::string_view folder, std::string_view cleanedFolder,
                     std::string_view mac, std::string_view suffix);
