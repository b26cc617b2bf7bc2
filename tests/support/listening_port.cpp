/*
 * Joins two views under /proc: the socket inodes among a process's open descriptors, and the rows
 * of the kernel's TCP tables that are in the listening state. One function gathers the matching
 * ports; the others reduce that list to its first entry, a membership test or a polling wait.
 * Nothing is cached, so every poll reads /proc again.
 */
#include "support/listening_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// In the order of the kernel's tables.
std::vector<int> listeningPortsOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    // A link such as "socket:[12345]" has 14 characters: 8 before the inode and 1 after, so 14 - 9
    // leaves the 5 digits.
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080.
      if (state == "0A" && inodes.count(inode) > 0)  // 0A: listening
        ports.push_back(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

int listeningPortOf(pid_t pid) {
  const std::vector<int> ports = listeningPortsOf(pid);
  return ports.empty() ? 0 : ports.front();
}

bool listensOn(pid_t pid, int port) {
  const std::vector<int> ports = listeningPortsOf(pid);
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

int waitForListeningPort(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (int port = listeningPortOf(pid)) return port;
    usleep(10000);
  }
  ADD_FAILURE() << "process " << pid << " never listened";
  return 0;
}
