// What both passes do with a connection's bytes, so that they differ only in how they reach the
// kernel: find a whole request head, name the path to check, and lay out the answer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

enum class Row { Boot, Small };

struct Settings {
  Row row = Row::Boot;
  std::string kickstart;            // the boot row's path checked on every query
  std::string smallDir;             // the 4 KiB row's files: <smallDir>/file-NNNN.rpm
  std::vector<std::string> bodies;  // the 4 KiB files' bytes, read once at start
};

// A descriptor closed when its owner goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One keep-alive client. The answer is laid out in `out` and sent from `sent` on.
struct Exchange {
  Exchange() = default;
  ~Exchange() {
    if (fd >= 0) ::close(fd);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  int fd = -1;  // owned
  char in[4096];
  size_t have = 0;
  std::string checked;  // the path whose status is asked, kept alive while the kernel reads it
  struct statx status {};
  std::string out;
  size_t sent = 0;
};

// Whether `ex.in` holds a whole head; if so, sets `ex.checked` to the path to check.
bool headComplete(Exchange& ex, const Settings& settings);
// Lays out the answer in `ex.out` from the status check's result (0 or -errno).
void layOutAnswer(Exchange& ex, const Settings& settings, int statusResult);
// Loads the 4 KiB row's files, so neither pass reads them per request.
bool loadBodies(Settings& settings);
// A non-blocking loopback listener on `port`, shared by the threads (SO_REUSEPORT).
int openListener(int port);
