// A bench-only prototype, not part of the service: one event-loop pass made with epoll (a
// system call per receive, check and send) or with io_uring (one io_uring_enter per pass),
// doing the same minimal work for the boot query and the 4 KiB file rows.
//
//   uring_pass --way epoll|uring|uring-sync-check|auto --row boot|small --port N
//              --fixtures DIR [--threads N] [--refuse-uring EPERM|ENOSYS]
//
// `auto` takes io_uring and falls back to epoll when the kernel refuses a ring. --refuse-uring
// makes io_uring_setup fail for this process (a seccomp filter), to show that fallback.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "passes.h"

namespace {
struct Options {
  std::string way = "auto";
  std::string fixtures;
  int port = 0;
  int threads = 2;
  int refuse = 0;
  Row row = Row::Boot;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--way")
      o.way = value;
    else if (key == "--row")
      o.row = value == "small" ? Row::Small : Row::Boot;
    else if (key == "--port")
      o.port = std::atoi(value.c_str());
    else if (key == "--fixtures")
      o.fixtures = value;
    else if (key == "--threads")
      o.threads = std::atoi(value.c_str());
    else if (key == "--refuse-uring")
      o.refuse = value == "ENOSYS" ? ENOSYS : EPERM;
    else
      return false;
  }
  return o.port > 0 && !o.fixtures.empty();
}

// What a container's filter does to io_uring: the call fails with `error`, nothing else changes.
bool refuseRings(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void serve(const Options& o, const Settings& settings, int listener) {
  if (o.way == "epoll") return runEpollPass(listener, settings);
  int r = runUringPass(listener, settings, o.way != "uring-sync-check");
  std::fprintf(stderr, "io_uring refused (%s)%s\n", std::strerror(-r),
               o.way == "auto" ? ": serving with epoll" : "");
  if (o.way != "auto") std::exit(1);
  runEpollPass(listener, settings);
}
}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: see the top of main.cpp\n");
    return 2;
  }
  if (o.refuse && !refuseRings(o.refuse)) {
    std::perror("seccomp");
    return 1;
  }
  Settings settings;
  settings.row = o.row;
  settings.kickstart = o.fixtures + "/kickstarts/site/rack/row/52-54-00-12-34-56.ks";
  settings.smallDir = o.fixtures + "/netinstall/small";
  if (o.row == Row::Small && !loadBodies(settings)) {
    std::fprintf(stderr, "cannot read %s/file-NNNN.rpm\n", settings.smallDir.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Fd>> listeners;
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    listeners.push_back(std::make_unique<Fd>(openListener(o.port)));
    int listener = listeners.back()->get();
    if (listener < 0) {
      std::perror("listen");
      return 1;
    }
    threads.emplace_back([&o, &settings, listener] { serve(o, settings, listener); });
  }
  for (std::thread& t : threads) t.join();
}
