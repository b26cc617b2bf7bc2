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

Error readDirEntries(int dirFd, std::string_view dirPath, std::vector<ListingEntry>& out) {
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

void sortDirEntries(std::vector<ListingEntry>& entries) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned char.
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
}

std::string listingHref(std::string_view text) {
  if (text == "*") return "*";
  std::string escaped = escapePath(text);
  std::string_view firstSegment = std::string_view(escaped).substr(0, escaped.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) escaped.insert(0, "./");
  return escaped;
}

std::string listingPage(const std::vector<ListingEntry>& sorted) {
  size_t estimate = kPageHead.size() + kPageTail.size();
  for (const ListingEntry& e : sorted) estimate += 3 * e.name.size() + 24;
  std::string page;
  page.reserve(estimate);
  page += kPageHead;
  std::string text;
  for (const ListingEntry& e : sorted) {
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
