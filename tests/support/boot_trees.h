// Trees of one OS and one kickstart for tests that run the service as a process of its own,
// and the answers the service gives for them.
#pragma once

#include <string>

#include "support/temp_tree.h"

struct BootTrees {
  static constexpr const char* kBaseUrl = "http://boot.lan:8080";
  static constexpr const char* kKickstart = "text\nreboot\n";

  BootTrees();
  std::string netinstall() const { return tree.path("netinstall"); }
  std::string kickstarts() const { return tree.path("kickstarts"); }
  // The boot answer for MAC "aa:bb", which has a kickstart.
  static std::string bootAnswer();

  TempTree tree;
  // The OS's kernel: 5000 bytes, so ranges have room.
  std::string kernel;
};

// The whole content of a file, or "" when it cannot be read.
std::string readWholeFile(const std::string& path);
