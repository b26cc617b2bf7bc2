// What an answer has left to send, as data: pieces of bytes and ranges of open files, in order.
// The loop sends them as the socket takes them, so a client that reads slowly holds its
// descriptor, its file and a cursor, but no thread. The queue is the one place that reads the
// files an answer sends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/descriptor.h"
#include "http/front/call_batch.h"

class SendQueue {
 public:
  enum class Outcome {
    Done,       // everything has gone
    Blocked,    // the socket takes no more for now
    TurnUsed,   // a download's share of the turn has gone; the rest waits for its next turn
    Failed,     // the client has gone (writing failed)
    FileEnded,  // a file ended before its range: the answer is cut off
  };

  SendQueue();
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  void append(std::string_view bytes);
  // The same, taking over the bytes' storage where they are not joined to the piece before.
  void appendOwned(std::string&& bytes);
  // Bytes a handler made and handed over whole: kept without a copy, and not counted among the
  // bytes waiting, so they never make their handler wait.
  void appendMoved(std::string&& bytes);
  // The answer's head, which goes before everything appended so far.
  void prepend(std::string head);
  // Reads `length` bytes of an open file from `offset` now and appends them as plain bytes, so
  // a small piece leaves in one send with what goes before it. Returns how many were read:
  // fewer when the file ended or could not be read.
  size_t appendFileBytes(int fd, int64_t offset, size_t length);
  // A range of an open file that the caller may close afterwards: the queue keeps a copy of the
  // descriptor (one copy serves an answer's ranges of one file) and sends the range from the
  // file as the socket takes it. Out of descriptors, it reads a piece of the range now instead,
  // as plain bytes. Returns how much of the range it took: all of it, a piece, or 0 when the
  // file ended.
  int64_t takeFileRange(int fd, int64_t offset, int64_t length);
  // The same with a descriptor the queue shares instead of copying: it holds `file` until the
  // range has gone. Takes the whole range.
  int64_t takeFileRange(std::shared_ptr<const Descriptor> file, int64_t offset, int64_t length);
  // Appends up to `length` bytes of an open file from `offset` to `out`; how many were read.
  static size_t readFileBytes(std::string& out, int fd, int64_t offset, size_t length);

  bool empty() const { return first_ == pieces_.size(); }
  // Plain bytes waiting that the queue copied in (moved bytes and file ranges not counted).
  size_t bytesWaiting() const { return bytes_; }
  // Bytes of file ranges handed to the socket so far: body bytes, none of the head or framing.
  uint64_t fileBytesSent() const { return fileBytesSent_; }
  // Sends as much as the socket takes without waiting.
  Outcome sendTo(int socketFd);
  // The byte pieces at the front gathered for one send, to be made elsewhere (false when the
  // front holds no bytes); bytesSent() then takes what the send returned (bytes, or -errno).
  bool gatherBytes(int socketFd, GatheredSend& into) const;
  Outcome bytesSent(ssize_t result);
  void clear();

  // Answers in the whole process with a file range still to send: how many downloads are on
  // their way at once.
  static size_t downloadsNow();

 private:
  struct Piece {
    std::string bytes;  // sent from `done` on; or, for a file range:
    std::shared_ptr<const Descriptor> file;
    int64_t offset = 0;
    int64_t left = 0;
    size_t done = 0;
    bool sendfileRefused = false;  // the file refused sendfile: read and send it
    bool moved = false;            // handed over by a handler: not in bytes_
    bool corked = false;
  };
  static std::vector<std::vector<Piece>>* spareLists();
  // Hands every piece's bytes back to the thread's spares and empties the list.
  void releasePieces();
  // A new last piece of bytes, its buffer a spare one.
  Piece& newBytesPiece();
  void appendFile(std::shared_ptr<const Descriptor> file, int64_t offset, int64_t length);
  // The queue's own copy of `fd`; nullptr when no descriptor is left.
  std::shared_ptr<const Descriptor> ownCopy(int fd);
  Outcome sendBytes(int socketFd);
  Outcome sendFileRange(int socketFd, Piece& piece);
  // One slice of a file range: by sendfile(2), or, where the file refuses it, read and sent.
  Outcome sendfileRange(int socketFd, Piece& piece);
  Outcome readAndSendRange(int socketFd, Piece& piece);
  // Counts the queue among the downloads while it holds a file range.
  void fileRangeAdded();
  void fileRangeGone();

  Piece& front() { return pieces_[first_]; }
  // Whether `size` bytes appended now join the last piece rather than start one of their own.
  bool joinsLast(size_t size) const;
  void popFront();

  // Pieces before first_ have gone; most answers are one or two pieces, so a vector that is
  // emptied once everything has gone costs less than a deque's blocks.
  std::vector<Piece> pieces_;
  size_t first_ = 0;
  size_t bytes_ = 0;       // of the pieces not moved
  size_t fileRanges_ = 0;  // file pieces not yet gone
  uint64_t fileBytesSent_ = 0;
  // The file that lastCopy_ is a copy of, by device and inode: a descriptor's number may name
  // another file once the caller has closed it.
  dev_t lastDevice_ = 0;
  ino_t lastInode_ = 0;
  std::shared_ptr<const Descriptor> lastCopy_;
};
