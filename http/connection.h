// One accepted TCP connection: its descriptor, a read buffer and a 4,096-byte write buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

class Connection {
 public:
  static constexpr size_t kReadChunk = 4096;
  static constexpr size_t kWriteBufferSize = 4096;

  Connection(int fd, std::string remoteAddr) : fd_(fd), remoteAddr_(std::move(remoteAddr)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  const std::string& remoteAddr() const { return remoteAddr_; }

  // Unconsumed received bytes.
  std::string_view buffered() const { return std::string_view(in_).substr(inPos_); }
  void consume(size_t n);
  // Receives more bytes (up to 4,096) into the buffer; false at end of input or on error.
  bool receive();
  bool readFailed() const { return readFailed_; }
  // Reading failed with an error (a reset, say) rather than the peer's orderly close.
  bool readError() const { return readError_; }
  // Waits until at least `n` bytes are buffered; false if the peer closed or reading failed.
  bool waitFor(size_t n);

  // Buffered writing; once a write has failed every later one fails with the same error.
  bool write(std::string_view bytes);
  bool flush();
  // Bytes of an open file straight to the socket (after flushing the buffer).
  // Returns the number sent; stops early at the file's end or on a write failure.
  int64_t sendFile(int fileFd, int64_t offset, int64_t length);
  const Error& writeError() const { return writeError_; }

  // Scratch space reused by every response on this connection (body buffer, header text).
  std::string& responseBuffer() { return responseBuffer_; }
  std::string& headerText() { return headerText_; }

  // Drops buffer memory while the connection waits idle.
  void releaseIdleBuffers();
  void shutdownWrite();

 private:
  bool sendAll(std::string_view bytes);
  int64_t copyByReading(int fileFd, int64_t offset, int64_t length);
  void setWriteError(int err);

  int fd_;
  std::string remoteAddr_;
  std::string in_;
  size_t inPos_ = 0;
  bool readFailed_ = false;
  bool readError_ = false;
  std::string out_;
  std::string responseBuffer_;
  std::string headerText_;
  Error writeError_;
};
