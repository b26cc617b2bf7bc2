#include "files/tree_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "base/log.h"
#include "base/path_clean.h"
#include "base/text.h"
#include "base/utf8.h"
#include "files/deliver_content.h"
#include "files/directory_listing.h"
#include "files/open_failure.h"
#include "files/preconditions.h"
#include "files/tree_paths.h"

namespace {
constexpr std::string_view kIndexPage = "index.html";
// Opening a named pipe would otherwise wait for a writer; on files and directories the flag
// changes nothing.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

void answerLookupFailure(Answer& w, LookupFailure failure) {
  switch (failure) {
    case LookupFailure::Missing:
      answerNotFound(w);
      return;
    case LookupFailure::Forbidden:
      answerPlainError(w, 403, "403 Forbidden");
      return;
    case LookupFailure::Unexpected:
      answerPlainError(w, 500, "500 Internal Server Error");
      return;
  }
}

// A relative target, resolved by the client against the URL it asked for; the query goes along.
void redirect(Answer& w, const Request& request, std::string target) {
  appendQuery(target, request.query);
  w.header().set("Location", target);
  w.sendStatus(301);
}

FileTime modTimeOf(const struct stat& st) {
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void deliverListing(Answer& w, const Request& request, int dirFd, const struct stat& st,
                    std::string_view dirPath) {
  const FileTime mtime = modTimeOf(st);
  if (notModifiedSince(request, mtime)) {
    writeNotModified(w);
    return;
  }
  setLastModified(w.header(), mtime);
  std::vector<ListingEntry> entries;
  if (Error err = readDirEntries(dirFd, dirPath, entries)) {
    logf("http: error reading directory: %v", err);
    answerPlainError(w, 500, "Error reading directory");
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write(listingPage(entries));
}

void deliverFile(Answer& w, const Request& request, int fd, const struct stat& st,
                 std::string_view baseName) {
  FileSubject subject{fd, static_cast<int64_t>(st.st_size), modTimeOf(st), std::string(baseName)};
  deliverContent(w, request, subject);
}

class TreeHandler {
 public:
  TreeHandler(std::string prefix, std::string root)
      : prefix_(std::move(prefix)), root_(std::move(root)) {}

  void operator()(Answer& w, const Request& request, std::string_view below) const {
    // Routing matches the prefix once decoded; a tree also wants it spelled out as sent.
    if (!request.sentPath.starts_with(prefix_)) {
      answerNotFound(w);
      return;
    }
    const std::string treePath = treePathOf(below);
    if (treePath.ends_with("/index.html")) {
      redirect(w, request, "./");
      return;
    }

    // Confinement to the root is lexical: the clean name never climbs above "/".
    const std::string cleanName = cleanPath(treePath);
    const std::string_view relative =
        cleanName == "/" ? std::string_view(".") : std::string_view(cleanName).substr(1);
    if (!isValidUtf8(relative) || relative.find('\0') != std::string_view::npos) {
      answerNotFound(w);
      return;
    }
    const std::string filePath = joinPath(root_, relative);

    Descriptor file(::open(filePath.c_str(), kOpenFlags));
    if (!file) {
      answerLookupFailure(w, classifyOpenFailure(errno, filePath));
      return;
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) {
      answerLookupFailure(w, classifyStatFailure(errno));
      return;
    }
    const bool isDirectory = S_ISDIR(st.st_mode);
    const bool trailingSlash = treePath.back() == '/';

    if (isDirectory && !trailingSlash) {
      redirect(w, request, directoryRedirectTarget(treePath));
      return;
    }
    if (!isDirectory && trailingSlash) {
      std::string_view last = lastElement(treePath);
      if (last == "/" || last == ".") {
        answerPlainError(w, 500, "http: attempting to traverse a non-directory");
        return;
      }
      redirect(w, request, "../" + std::string(last));
      return;
    }

    if (!isDirectory) {
      deliverFile(w, request, file.get(), st, lastElement(filePath));
      return;
    }

    // A directory named index.html is no page: its parent is listed instead.
    Descriptor index(::openat(file.get(), kIndexPage.data(), kOpenFlags));
    struct stat indexSt;
    if (index && ::fstat(index.get(), &indexSt) == 0 && !S_ISDIR(indexSt.st_mode)) {
      file.reset();
      deliverFile(w, request, index.get(), indexSt, kIndexPage);
      return;
    }
    index.reset();
    deliverListing(w, request, file.get(), st, filePath);
  }

 private:
  std::string prefix_;
  std::string root_;
};
}  // namespace

RouteHandler treeHandler(std::string prefix, std::string root) {
  return TreeHandler(std::move(prefix), std::move(root));
}
