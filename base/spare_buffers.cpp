#include "base/spare_buffers.h"

#include <vector>

namespace {
// Enough for the answers one loop has on their way at once in the usual case; beyond, buffers
// are freed as before.
constexpr size_t kSpares = 64;
// A buffer that held a large answer is not kept: the usual answer is a few KiB.
constexpr size_t kKeptCapacity = 64 * 1024;

struct Spares {
  std::vector<std::string> buffers;
  // Past its thread's end nothing is kept (an answer freed after the thread's own objects).
  ~Spares() { gone = true; }
  static thread_local bool gone;
};
thread_local bool Spares::gone = false;
thread_local Spares spares;
}  // namespace

std::string takeSpareBuffer() {
  if (Spares::gone) return {};
  std::vector<std::string>& buffers = spares.buffers;
  if (buffers.empty()) return {};
  std::string buffer = std::move(buffers.back());
  buffers.pop_back();
  return buffer;
}

void giveSpareBuffer(std::string&& buffer) {
  if (Spares::gone) return;
  std::vector<std::string>& buffers = spares.buffers;
  // The short-string area holds no memory worth keeping.
  if (buffer.capacity() <= std::string().capacity() || buffer.capacity() > kKeptCapacity) return;
  if (buffers.size() >= kSpares) return;
  if (buffers.capacity() == 0) buffers.reserve(kSpares);
  buffer.clear();
  buffers.push_back(std::move(buffer));
}
