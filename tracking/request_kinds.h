// What a request says about an install, from its path alone: the boot query for a MAC, the
// kickstart fetch that names one, the installer's own files, repository metadata and packages,
// and boot files (kernel and initrd), which Pixiecore may fetch for many machines.
#pragma once

#include <cstdint>
#include <string_view>

enum class RequestKind : uint8_t {
  Other,
  BootQuery,      // "/v1/boot/<MAC>"
  Kickstart,      // "/kickstarts/<MAC>.ks"
  InstallerFile,  // an OS tree's ".treeinfo" or installer image
  Repository,     // an OS tree's repository metadata
  Package,        // an ".rpm" file of an OS tree
  BootFile,       // an OS tree's kernel or initrd
  Report,         // "/v1/installed/<MAC>" or "/v1/failed/<MAC>" (install-once)
};

struct RequestSense {
  RequestKind kind = RequestKind::Other;
  std::string_view mac;  // BootQuery, Kickstart, Report: the text the path held
  std::string_view os;   // the OS directory of a netinstall path
};

// `path` is the percent-decoded path as sent.
RequestSense senseOfPath(std::string_view path);
