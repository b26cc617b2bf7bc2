#include "base/spare_buffers.h"

#include <vector>

namespace {
// Per thread, this many buffers of at most kKept bytes each: enough for the answers (or the
// heads) one loop has on their way at once in the usual case; beyond, buffers are freed.
template <size_t kSpares, size_t kKept>
struct Spares {
  std::vector<std::string> buffers;
  // Past its thread's end nothing is kept (a buffer freed after the thread's own objects).
  ~Spares() { gone = true; }
  static thread_local bool gone;
  static thread_local Spares spares;

  static std::string take() {
    if (gone) return {};
    std::vector<std::string>& kept = spares.buffers;
    if (kept.empty()) return {};
    std::string buffer = std::move(kept.back());
    kept.pop_back();
    return buffer;
  }

  static void give(std::string&& buffer) {
    if (gone) return;
    // The short-string area holds no memory worth keeping.
    if (buffer.capacity() <= std::string().capacity() || buffer.capacity() > kKept) return;
    std::vector<std::string>& kept = spares.buffers;
    if (kept.size() >= kSpares) return;
    if (kept.capacity() == 0) kept.reserve(kSpares);
    buffer.clear();
    kept.push_back(std::move(buffer));
  }
};
template <size_t kSpares, size_t kKept>
thread_local bool Spares<kSpares, kKept>::gone = false;
template <size_t kSpares, size_t kKept>
thread_local Spares<kSpares, kKept> Spares<kSpares, kKept>::spares;

// The usual answer is a few KiB: a buffer that held a large one is not kept.
using AnswerSpares = Spares<64, 64 * 1024>;
// A usual head is a few hundred bytes; a buffer grown by pipelined or large heads is not kept.
using InputSpares = Spares<64, 2048>;
}  // namespace

std::string takeSpareBuffer() {
  return AnswerSpares::take();
}

void giveSpareBuffer(std::string&& buffer) {
  AnswerSpares::give(std::move(buffer));
}

std::string takeSpareInput() {
  return InputSpares::take();
}

void giveSpareInput(std::string&& buffer) {
  InputSpares::give(std::move(buffer));
}
