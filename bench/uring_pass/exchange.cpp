/*
 * Turns received bytes into a path to check, and the outcome of that check into the answer's
 * bytes. headComplete() sets the path once the head is whole, the caller makes the status call on
 * it, and layOutAnswer() then fills the output and readies the exchange for its next request.
 * loadBodies() must have run before file answers are laid out, since these come from memory.
 */
#include "exchange.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {
// About the size of the service's boot answer with its kickstart named.
const std::string BOOT_BODY = [] {
  const std::string tree = "http://127.0.0.1:8080/netinstall/Fedora-Server-43-netinstall";
  std::string body =
      R"({"kernel":")" + tree + R"(/images/pxeboot/vmlinuz","initrd":[")" + tree +
      R"(/images/pxeboot/initrd.img"],"cmdline":")" +
      "inst.ks=http://127.0.0.1:8080/kickstarts/52-54-00-12-34-56.ks inst.repo=" + tree +
      " ip=dhcp console=ttyS0,115200n8 inst.text inst.sshd rd.neednet=1" +
      R"(","message":"Installing Fedora Server 43 on 52:54:00:12:34:56"})";
  // Pads to 599 bytes, and the line feed makes 600; white space after a JSON value does not change
  // it. The text must not exceed 599 bytes, or the unsigned subtraction wraps.
  body.append(600 - body.size() - 1, ' ');
  return body + "\n";
}();

void appendHead(std::string& out, const char* type, size_t length) {
  char head[256];
  // snprintf returns the full length even when it cuts the text, so the type must be short enough
  // for the head to fit.
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                        "Cache-Control: no-store\r\n\r\n",
                        type, length);
  out.append(head, static_cast<size_t>(n));
}
}  // namespace

bool headComplete(Exchange& ex, const Settings& settings) {
  std::string_view got(ex.in, ex.have);
  // Searches all bytes received so far, so a blank line split between two receives is still found.
  if (got.find("\r\n\r\n") == std::string_view::npos) return false;
  if (settings.row == Row::Boot) {
    ex.checked = settings.kickstart;
    return true;
  }
  // "GET /netinstall/small/file-0042.rpm HTTP/1.1": the name after the last slash.
  size_t end = got.find(' ', 4);
  // Searching back from the blank after the path avoids the slash in "HTTP/1.1". The slash is
  // copied too: "/file-0042.rpm" is added to the directory.
  size_t slash = got.rfind('/', end);
  ex.checked = settings.smallDir;
  ex.checked.append(got.substr(slash, end - slash));
  return true;
}

void layOutAnswer(Exchange& ex, const Settings& settings, int statusResult) {
  // The next head is received from the start of the buffer again.
  ex.have = 0;
  ex.sent = 0;
  ex.out.clear();
  if (settings.row == Row::Boot) {
    // The check decides only whether the kickstart is named; this prototype names it either way.
    appendHead(ex.out, "application/json", BOOT_BODY.size());
    ex.out += BOOT_BODY;
    return;
  }
  // Only a regular file of 4096 bytes passes, the size loadBodies() holds for each one.
  if (statusResult != 0 || !S_ISREG(ex.status.stx_mode) || ex.status.stx_size != 4096) {
    ex.out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    return;
  }
  size_t dash = ex.checked.rfind('-');
  // atoi reads decimal and stops at the dot: "0042.rpm" gives 42.
  size_t index = static_cast<size_t>(std::atoi(ex.checked.c_str() + dash + 1));
  if (index >= settings.bodies.size()) index = 0;
  const std::string& body = settings.bodies[index];
  appendHead(ex.out, "application/x-rpm", static_cast<size_t>(ex.status.stx_size));
  ex.out.append(body, 0, static_cast<size_t>(ex.status.stx_size));
}

bool loadBodies(Settings& settings) {
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/file-%04d.rpm", i);
    Fd file(::open((settings.smallDir + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    std::string body(4096, '\0');
    if (::pread(file.get(), body.data(), body.size(), 0) != 4096) return false;
    // Added in the order of the names' numbers, so body 42 belongs to file-0042.rpm;
    // layOutAnswer() relies on this.
    settings.bodies.push_back(std::move(body));
  }
  return true;
}

int openListener(int port) {
  // Non-blocking, so a loop that accepts until it fails gets an error once no client waits,
  // instead of stalling.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
