#include "base/spare_buffers.h"

#include <vector>

namespace {
// Per thread, at most kSpares buffers of at most kKept bytes each and kBudget bytes in all:
// enough for the answers (or the heads) one loop has on their way at once in the usual case;
// beyond, buffers are freed. The budget bounds what a service keeps after a burst by its
// threads, whatever the sizes of the answers in that burst were.
template <size_t kSpares, size_t kKept, size_t kBudget>
struct Spares {
  std::vector<std::string> buffers;
  size_t bytes = 0;  // the buffers' capacities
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
    spares.bytes -= buffer.capacity();
    return buffer;
  }

  static void give(std::string&& buffer) {
    if (gone) return;
    // The short-string area holds no memory worth keeping.
    if (buffer.capacity() <= std::string().capacity() || buffer.capacity() > kKept) return;
    std::vector<std::string>& kept = spares.buffers;
    if (kept.size() >= kSpares || spares.bytes + buffer.capacity() > kBudget) return;
    if (kept.capacity() == 0) kept.reserve(kSpares);
    buffer.clear();
    spares.bytes += buffer.capacity();
    kept.push_back(std::move(buffer));
  }
};
template <size_t kSpares, size_t kKept, size_t kBudget>
thread_local bool Spares<kSpares, kKept, kBudget>::gone = false;
template <size_t kSpares, size_t kKept, size_t kBudget>
thread_local Spares<kSpares, kKept, kBudget> Spares<kSpares, kKept, kBudget>::spares;

// The usual answer is a few KiB: a buffer that held a large one is not kept, and a few that
// held listings fill the budget that 64 usual ones would.
using AnswerSpares = Spares<64, 64 * 1024, 256 * 1024>;
// A usual head is a few hundred bytes; a buffer grown by pipelined or large heads is not kept.
using InputSpares = Spares<64, 2048, 64 * 2048>;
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
