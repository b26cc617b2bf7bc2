#include "files/tree_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "base/error.h"
#include "base/log.h"
#include "base/path_clean.h"
#include "base/text.h"
#include "base/utf8.h"
#include "files/deliver_content.h"
#include "files/directory_listing.h"
#include "files/open_failure.h"
#include "files/open_file_cache.h"
#include "files/preconditions.h"
#include "files/tree_paths.h"
#include "http/routing/redirect.h"
#include "http/routing/server_fault_log.h"

namespace {
constexpr std::string_view kIndexPage = "index.html";
// Opening a named pipe would otherwise wait for a writer; on files and directories the flag
// changes nothing.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// `err`: the failed call's error number, for the log line of a 500.
void answerLookupFailure(Answer& answer, const Request& request, LookupFailure failure,
                         std::string_view op, const std::string& filePath, int err) {
  switch (failure) {
    case LookupFailure::Missing:
      answerNotFound(answer);
      return;
    case LookupFailure::Forbidden:
      answerPlainError(answer, 403, "403 Forbidden");
      return;
    case LookupFailure::Unexpected:
      logServerFault(500, request.method, request.target, pathError(op, filePath, err).text());
      answerPlainError(answer, 500, "500 Internal Server Error");
      return;
  }
}

FileTime modTimeOf(const struct stat& st) {
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void deliverListing(Answer& answer, const Request& request, int dirFd, const struct stat& st,
                    std::string_view dirPath) {
  const FileTime mtime = modTimeOf(st);
  if (notModifiedSince(request, mtime)) {
    writeNotModified(answer);
    return;
  }
  setLastModified(answer.header(), mtime);
  std::vector<ListingEntry> entries;
  if (Error err = readDirEntries(dirFd, dirPath, entries)) {
    logf("http: error reading directory: %v", err);
    logServerFault(500, request.method, request.target, err.text());
    answerPlainError(answer, 500, "Error reading directory");
    return;
  }
  answer.header().set("Content-Type", "text/html; charset=utf-8");
  answer.writeMoved(listingPage(entries));
}

void deliverFile(Answer& answer, const Request& request, int fd, const struct stat& st,
                 std::string_view baseName, const std::string* bytes = nullptr,
                 std::shared_ptr<const Descriptor> shared = nullptr) {
  FileSubject subject{
      fd, static_cast<int64_t>(st.st_size), modTimeOf(st), baseName, bytes, std::move(shared)};
  deliverContent(answer, request, subject);
}

// A path of the tree opened and looked at, before deciding what to answer with it.
struct Found {
  std::shared_ptr<const Descriptor> file;
  struct stat st;
  std::shared_ptr<const std::string> bytes;  // the whole file, when already kept
};

// Opens `filePath`, or takes the descriptor kept open for it while the file is unchanged;
// nothing once the failure has been answered (404, 403 or 500).
std::optional<Found> openInTree(Answer& answer, const Request& request,
                                const std::string& filePath) {
  Found found;
  OpenFileCache::Kept kept = openFiles().find(filePath, found.st);
  if (kept.file) {
    found.file = std::move(kept.file);
    found.bytes = std::move(kept.bytes);
    return found;
  }
  Descriptor file(::open(filePath.c_str(), kOpenFlags));
  if (!file) {
    const int err = errno;  // classing the failure asks the system again
    answerLookupFailure(answer, request, classifyOpenFailure(err, filePath), "open", filePath, err);
    return std::nullopt;
  }
  if (::fstat(file.get(), &found.st) != 0) {
    const int err = errno;
    answerLookupFailure(answer, request, classifyStatFailure(err), "fstat", filePath, err);
    return std::nullopt;
  }
  found.file = std::make_shared<const Descriptor>(std::move(file));
  openFiles().keep(filePath, found.file, found.st);
  return found;
}

// A directory's own index page, else its listing.
void deliverDirectory(Answer& answer, const Request& request, Found dir,
                      const std::string& dirPath) {
  // A directory named index.html is no page: its parent is listed instead.
  Descriptor index(::openat(dir.file->get(), kIndexPage.data(), kOpenFlags));
  struct stat indexSt;
  if (index && ::fstat(index.get(), &indexSt) == 0 && !S_ISDIR(indexSt.st_mode)) {
    dir.file.reset();
    deliverFile(answer, request, index.get(), indexSt, kIndexPage);
    return;
  }
  index.reset();
  deliverListing(answer, request, dir.file->get(), dir.st, dirPath);
}

class TreeHandler {
 public:
  TreeHandler(std::string prefix, std::string root)
      : prefix_(std::move(prefix)), root_(std::move(root)) {}

  void operator()(Answer& answer, const Request& request, std::string_view below) const {
    // Routing matches the prefix once decoded; a tree also wants it spelled out as sent.
    if (!request.sentPath.starts_with(prefix_)) {
      answerNotFound(answer);
      return;
    }
    // Both paths are kept in buffers of this thread, used again by its next request: neither is
    // allocated per request.
    thread_local std::string treePath;
    thread_local std::string filePath;
    treePathInto(treePath, below);
    serve(answer, request, treePath, filePath);
    releaseIfOversized(treePath);
    releaseIfOversized(filePath);
  }

 private:
  void serve(Answer& answer, const Request& request, const std::string& treePath,
             std::string& filePath) const {
    if (treePath.ends_with("/index.html")) {
      writeRelativeRedirect(answer, "./", request.query);
      return;
    }
    if (!filePathOf(treePath, filePath)) {
      answerNotFound(answer);
      return;
    }
    std::optional<Found> found = openInTree(answer, request, filePath);
    if (found) dispatch(answer, request, treePath, filePath, std::move(*found));
  }

  // The file's name under the root, written into `out`; false for a path no file of the tree
  // can have.
  bool filePathOf(const std::string& treePath, std::string& out) const {
    // Confinement to the root is lexical: the clean name never climbs above "/".
    thread_local std::string cleanName;
    cleanPathInto(cleanName, treePath);
    const std::string_view relative =
        cleanName == "/" ? std::string_view(".") : std::string_view(cleanName).substr(1);
    const bool fits = isValidUtf8(relative) && relative.find('\0') == std::string_view::npos;
    if (fits) joinPathInto(out, root_, relative);
    releaseIfOversized(cleanName);
    return fits;
  }

  // A directory is asked for with a trailing "/" and a file without one; otherwise the
  // client is sent to the other spelling.
  static void dispatch(Answer& answer, const Request& request, const std::string& treePath,
                       const std::string& filePath, Found found) {
    const bool isDirectory = S_ISDIR(found.st.st_mode);
    const bool trailingSlash = treePath.back() == '/';
    if (isDirectory && !trailingSlash) {
      writeRelativeRedirect(answer, directoryRedirectTarget(treePath), request.query);
      return;
    }
    if (!isDirectory && trailingSlash) {
      std::string_view last = lastElement(treePath);
      if (last == "/" || last == ".") {
        // Only the root itself gets here: the tree is misconfigured.
        logServerFault(500, request.method, request.target, filePath + " is not a directory");
        answerPlainError(answer, 500, "http: attempting to traverse a non-directory");
        return;
      }
      writeRelativeRedirect(answer, "../" + std::string(last), request.query);
      return;
    }
    if (isDirectory) {
      deliverDirectory(answer, request, std::move(found), filePath);
      return;
    }
    deliverFile(answer, request, found.file->get(), found.st, lastElement(filePath),
                found.bytes.get(), found.file);
  }

  std::string prefix_;
  std::string root_;
};
}  // namespace

RouteHandler treeHandler(std::string prefix, std::string root) {
  return TreeHandler(std::move(prefix), std::move(root));
}
