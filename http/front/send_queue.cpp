#include "http/front/send_queue.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "base/spare_buffers.h"

namespace {
// What a download sends a turn, in one sendfile call (see sendFileRange). Over loopback with
// servers and clients on cores of their own, 16 downloads ran 1.8 times as fast sending one
// 256 KiB slice a turn as filling the socket in pieces of up to 2 MiB, and one download alone
// no slower; 128 KiB to 1 MiB slices ran alike for one. Also the slice a file that refuses
// sendfile is read and sent in.
constexpr int64_t kFileSlice = 256 * 1024;
// Small pieces are joined to the one before, so a head and its body leave in one send.
constexpr size_t kJoinBelow = 4096;
// Out of descriptors, a file range is read this much at a time, its sender waiting for the
// client in between.
constexpr int64_t kReadPiece = 65536;

std::atomic<size_t> downloads{0};

// A thread's scratch area for the slices of files that refuse sendfile, mapped at its first
// use. While downloads go by sendfile no slice passes through it, and its pages go back to the
// system: a thread serving a rack, or a thousand clients that do not read, holds none of it.
class SliceScratch {
 public:
  ~SliceScratch() {
    if (area_) ::munmap(area_, kFileSlice);
  }
  // Null when no memory could be mapped.
  char* take() {
    if (!area_) {
      void* a =
          ::mmap(nullptr, kFileSlice, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (a == MAP_FAILED) return nullptr;
      area_ = static_cast<char*>(a);
    }
    touched_ = true;
    return area_;
  }
  void giveBackPages() {
    if (!touched_) return;
    ::madvise(area_, kFileSlice, MADV_DONTNEED);
    touched_ = false;
  }

 private:
  char* area_ = nullptr;
  bool touched_ = false;
};

SliceScratch& sliceScratch() {
  thread_local SliceScratch scratch;
  return scratch;
}
}  // namespace

// The piece lists of gone queues, kept by each thread for its next answers, as its byte buffers
// are (see spare_buffers.h).
// Null once the thread's own objects are gone (a queue freed after them keeps nothing).
std::vector<std::vector<SendQueue::Piece>>* SendQueue::spareLists() {
  struct Lists {
    std::vector<std::vector<Piece>> lists;
    bool* gone;
    ~Lists() { *gone = true; }
  };
  thread_local bool gone = false;
  thread_local Lists spares{{}, &gone};
  return gone ? nullptr : &spares.lists;
}

SendQueue::SendQueue() {
  std::vector<std::vector<Piece>>* spares = spareLists();
  if (!spares || spares->empty()) return;
  std::vector<std::vector<Piece>>& lists = *spares;
  pieces_ = std::move(lists.back());
  lists.pop_back();
}

SendQueue::~SendQueue() {
  if (fileRanges_ > 0) downloads.fetch_sub(1, std::memory_order_relaxed);
  releasePieces();
  constexpr size_t kSpareLists = 64;
  constexpr size_t kKeptPieces = 64;
  std::vector<std::vector<Piece>>* spares = spareLists();
  if (!spares || pieces_.capacity() == 0 || pieces_.capacity() > kKeptPieces) return;
  std::vector<std::vector<Piece>>& lists = *spares;
  if (lists.size() >= kSpareLists) return;
  if (lists.capacity() == 0) lists.reserve(kSpareLists);
  lists.push_back(std::move(pieces_));
}

void SendQueue::releasePieces() {
  for (Piece& p : pieces_) giveSpareBuffer(std::move(p.bytes));
  pieces_.clear();
  first_ = 0;
}

SendQueue::Piece& SendQueue::newBytesPiece() {
  Piece& p = pieces_.emplace_back();
  p.bytes = takeSpareBuffer();
  return p;
}

size_t SendQueue::downloadsNow() {
  return downloads.load(std::memory_order_relaxed);
}

void SendQueue::fileRangeAdded() {
  if (fileRanges_++ == 0) downloads.fetch_add(1, std::memory_order_relaxed);
}

void SendQueue::fileRangeGone() {
  if (--fileRanges_ == 0) downloads.fetch_sub(1, std::memory_order_relaxed);
}

void SendQueue::popFront() {
  if (pieces_[first_].file) fileRangeGone();
  giveSpareBuffer(std::move(pieces_[first_].bytes));
  if (++first_ == pieces_.size()) {
    pieces_.clear();
    first_ = 0;
  }
}

bool SendQueue::joinsLast(size_t size) const {
  return !empty() && !pieces_.back().file && !pieces_.back().moved &&
         (size < kJoinBelow || pieces_.back().bytes.size() < kJoinBelow);
}

void SendQueue::append(std::string_view bytes) {
  if (bytes.empty()) return;
  bytes_ += bytes.size();
  if (joinsLast(bytes.size())) {
    pieces_.back().bytes.append(bytes);
    return;
  }
  newBytesPiece().bytes.assign(bytes);
}

void SendQueue::appendOwned(std::string&& bytes) {
  if (bytes.empty()) return;
  if (joinsLast(bytes.size())) {
    append(std::string_view(bytes));
    return;
  }
  bytes_ += bytes.size();
  pieces_.emplace_back().bytes = std::move(bytes);
}

void SendQueue::appendMoved(std::string&& bytes) {
  if (bytes.size() < kJoinBelow) {
    append(std::string_view(bytes));
    return;
  }
  Piece& p = pieces_.emplace_back();
  p.bytes = std::move(bytes);
  p.moved = true;
}

void SendQueue::prepend(std::string head) {
  if (head.empty()) return;
  bytes_ += head.size();
  if (!empty() && !front().file && front().done == 0 && front().bytes.size() < kJoinBelow) {
    head.append(front().bytes);
    front().bytes.swap(head);
    giveSpareBuffer(std::move(head));
    return;
  }
  Piece piece;
  piece.bytes = std::move(head);
  pieces_.insert(pieces_.begin() + static_cast<ptrdiff_t>(first_), std::move(piece));
}

size_t SendQueue::readFileBytes(std::string& out, int fd, int64_t offset, size_t length) {
  const size_t start = out.size();
  out.resize(start + length);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + start + got, length - got,
                        static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(start + got);
  return got;
}

size_t SendQueue::appendFileBytes(int fd, int64_t offset, size_t length) {
  const bool joins = joinsLast(length);
  std::string& into = joins ? pieces_.back().bytes : newBytesPiece().bytes;
  const size_t got = readFileBytes(into, fd, offset, length);
  if (!joins && got == 0) pieces_.pop_back();  // no empty piece: sending one would never end
  bytes_ += got;
  return got;
}

std::shared_ptr<const Descriptor> SendQueue::ownCopy(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;  // read at once instead, as far as that goes
  if (lastCopy_ && st.st_dev == lastDevice_ && st.st_ino == lastInode_) return lastCopy_;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  lastCopy_ = std::make_shared<const Descriptor>(copy);
  lastDevice_ = st.st_dev;
  lastInode_ = st.st_ino;
  return lastCopy_;
}

int64_t SendQueue::takeFileRange(std::shared_ptr<const Descriptor> file, int64_t offset,
                                 int64_t length) {
  appendFile(std::move(file), offset, length);
  return length;
}

int64_t SendQueue::takeFileRange(int fd, int64_t offset, int64_t length) {
  if (std::shared_ptr<const Descriptor> copy = ownCopy(fd)) {
    appendFile(std::move(copy), offset, length);
    return length;
  }
  const auto piece = static_cast<size_t>(std::min(length, kReadPiece));
  return static_cast<int64_t>(appendFileBytes(fd, offset, piece));
}

void SendQueue::appendFile(std::shared_ptr<const Descriptor> file, int64_t offset, int64_t length) {
  if (length <= 0) return;
  Piece& p = pieces_.emplace_back();
  p.file = std::move(file);
  p.offset = offset;
  p.left = length;
  fileRangeAdded();
}

void SendQueue::clear() {
  if (fileRanges_ > 0) {
    fileRanges_ = 0;
    downloads.fetch_sub(1, std::memory_order_relaxed);
  }
  releasePieces();
  bytes_ = 0;
}

SendQueue::Outcome SendQueue::sendTo(int socketFd) {
  while (!empty()) {
    Outcome o = front().file ? sendFileRange(socketFd, front()) : sendBytes(socketFd);
    if (o != Outcome::Done) return o;
  }
  return Outcome::Done;
}

// The byte pieces at the front, gathered into one call; a file right behind them is announced
// so the kernel holds the last bytes back to join the file's first.
bool SendQueue::gatherBytes(int socketFd, GatheredSend& into) const {
  into.fd = socketFd;
  into.count = 0;
  size_t i = first_;
  for (; i < pieces_.size() && into.count < GatheredSend::kPieces && !pieces_[i].file; ++i) {
    const Piece& p = pieces_[i];
    into.pieces[into.count++] =
        iovec{const_cast<char*>(p.bytes.data()) + p.done, p.bytes.size() - p.done};
  }
  const bool fileNext = i < pieces_.size() && pieces_[i].file;
  into.flags = MSG_NOSIGNAL | (fileNext ? MSG_MORE : 0);
  return into.count > 0;
}

SendQueue::Outcome SendQueue::bytesSent(ssize_t result) {
  if (result < 0)
    return result == -EAGAIN || result == -EWOULDBLOCK ? Outcome::Blocked : Outcome::Failed;
  auto left = static_cast<size_t>(result);
  while (left > 0) {
    Piece& p = front();
    const size_t rest = p.bytes.size() - p.done;
    const size_t taken = std::min(left, rest);
    if (!p.moved) bytes_ -= taken;
    if (left < rest) {
      p.done += left;
      return Outcome::Blocked;  // a short send: the socket is full
    }
    left -= rest;
    popFront();
  }
  return Outcome::Done;
}

SendQueue::Outcome SendQueue::sendBytes(int socketFd) {
  GatheredSend send;
  if (!gatherBytes(socketFd, send)) return Outcome::Done;
  return bytesSent(CallBatch::sendNow(send));
}

// File ranges go to the socket by sendfile, which hands the page cache to the socket, where
// reading and sending would copy every byte twice through the CPU. The head ahead of a range
// went with MSG_MORE (gatherBytes), so it leaves in the same flight as the range's first bytes.
// Each download sends one slice a turn, however much its socket would take, so the loop's other
// connections (a boot query among a rack's downloads) wait for a slice of each. What the socket
// does not take stays in the file, so a client that reads slowly holds no buffer.
SendQueue::Outcome SendQueue::sendFileRange(int socketFd, Piece& p) {
  Outcome o;
  if (p.sendfileRefused) {
    o = readAndSendRange(socketFd, p);
  } else {
    sliceScratch().giveBackPages();
    o = sendfileRange(socketFd, p);
  }
  if (o == Outcome::Done) popFront();
  return o;
}

SendQueue::Outcome SendQueue::sendfileRange(int socketFd, Piece& p) {
  for (;;) {
    off_t offset = p.offset;
    ssize_t n = ::sendfile(socketFd, p.file->get(), &offset,
                           static_cast<size_t>(std::min(p.left, kFileSlice)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::Blocked;
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        p.sendfileRefused = true;  // a file system without sendfile: its bytes are read instead
        return readAndSendRange(socketFd, p);
      }
      // EPIPE and resets mean the client has gone; anything else is the file's fault.
      return errno == EPIPE || errno == ECONNRESET ? Outcome::Failed : Outcome::FileEnded;
    }
    // A file cut shorter than its range: the answer is cut off (its connection closes).
    if (n == 0) return Outcome::FileEnded;
    p.offset += n;
    p.left -= n;
    fileBytesSent_ += static_cast<uint64_t>(n);
    return p.left > 0 ? Outcome::TurnUsed : Outcome::Done;
  }
}

SendQueue::Outcome SendQueue::readAndSendRange(int socketFd, Piece& p) {
  char* scratch = sliceScratch().take();
  if (!scratch) return Outcome::FileEnded;  // out of memory, for a file that refuses sendfile
  while (p.left > 0) {
    const auto want = static_cast<size_t>(std::min(p.left, kFileSlice));
    ssize_t got = ::pread(p.file->get(), scratch, want, p.offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Outcome::FileEnded;
    ssize_t n;
    do {
      n = ::send(socketFd, scratch, static_cast<size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::Blocked : Outcome::Failed;
    p.offset += n;
    p.left -= n;
    fileBytesSent_ += static_cast<uint64_t>(n);
    if (n < got) return Outcome::Blocked;
  }
  return Outcome::Done;
}
