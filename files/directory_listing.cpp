#include "files/directory_listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "http/url.h"

namespace {
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

bool isDirectoryEntry(int dirFd, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  // Some file systems do not fill in the kind; ask without following a link.
  struct stat st;
  return ::fstatat(dirFd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

constexpr std::string_view kPageHead =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";
constexpr std::string_view kPageTail = "</pre>\n";
}  // namespace

Error readDirEntries(int dirFd, std::string_view dirPath, std::vector<DirEntry>& out) {
  out.clear();
  // The stream owns a descriptor of its own, so the caller's stays open and is closed once.
  int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return pathError("readdirent", dirPath, errno);
  DirStream dir(::fdopendir(own));
  if (!dir) {
    int err = errno;
    ::close(own);
    return pathError("readdirent", dirPath, err);
  }
  ::rewinddir(dir.get());
  const int streamFd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        out.clear();
        return pathError("readdirent", dirPath, err);
      }
      return Error();
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), isDirectoryEntry(streamFd, *e)});
  }
}

void sortDirEntries(std::vector<DirEntry>& entries) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned char.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

std::string listingHref(std::string_view text) {
  if (text == "*") return "*";
  std::string escaped = escapePath(text);
  std::string_view firstSegment = std::string_view(escaped).substr(0, escaped.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) escaped.insert(0, "./");
  return escaped;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string listingPage(const std::vector<DirEntry>& sorted) {
  size_t estimate = kPageHead.size() + kPageTail.size();
  for (const DirEntry& e : sorted) estimate += 3 * e.name.size() + 24;
  std::string page;
  page.reserve(estimate);
  page += kPageHead;
  std::string text;
  for (const DirEntry& e : sorted) {
    text.assign(e.name);
    if (e.isDirectory) text.push_back('/');
    page += "<a href=\"";
    page += listingHref(text);
    page += "\">";
    appendHtmlEscaped(page, text);
    page += "</a>\n";
  }
  page += kPageTail;
  return page;
}
