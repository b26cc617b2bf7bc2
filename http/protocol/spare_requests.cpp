#include "http/protocol/spare_requests.h"

#include <vector>

namespace {
// Enough for the requests one loop has in hand at once in the usual case.
constexpr size_t kSpares = 64;
// A request whose strings grew past this (a large header section) is not kept.
constexpr size_t kKeptBytes = 8 * 1024;
// All of a thread's spares together hold at most this: what a service keeps after a burst of
// large heads is bounded by its threads, not by the burst.
constexpr size_t kBudget = 128 * 1024;

struct Spares {
  std::vector<std::unique_ptr<Request>> requests;
  size_t bytes = 0;  // what the kept requests hold
  // Past its thread's end nothing is kept (a request freed after the thread's own objects).
  ~Spares() { gone = true; }
  static thread_local bool gone;
};
thread_local bool Spares::gone = false;
thread_local Spares spares;
}  // namespace

std::unique_ptr<Request> takeSpareRequest() {
  if (Spares::gone || spares.requests.empty()) return std::make_unique<Request>();
  std::unique_ptr<Request> req = std::move(spares.requests.back());
  spares.requests.pop_back();
  spares.bytes -= req->heldBytes();  // as when it was kept: clearing keeps the memory
  return req;
}

void giveSpareRequest(std::unique_ptr<Request> req) {
  if (!req || Spares::gone) return;
  const size_t held = req->heldBytes();
  std::vector<std::unique_ptr<Request>>& kept = spares.requests;
  if (held > kKeptBytes || kept.size() >= kSpares || spares.bytes + held > kBudget) return;
  if (kept.capacity() == 0) kept.reserve(kSpares);
  req->clear();
  spares.bytes += held;
  kept.push_back(std::move(req));
}
