#include "http/protocol/spare_requests.h"

#include <vector>

namespace {
// Enough for the requests one loop has in hand at once in the usual case.
constexpr size_t kSpares = 64;
// A request whose strings grew past this (a large header section) is not kept.
constexpr size_t kKeptBytes = 8 * 1024;

struct Spares {
  std::vector<std::unique_ptr<Request>> requests;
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
  return req;
}

void giveSpareRequest(std::unique_ptr<Request> req) {
  if (!req || Spares::gone || req->heldBytes() > kKeptBytes) return;
  std::vector<std::unique_ptr<Request>>& kept = spares.requests;
  if (kept.size() >= kSpares) return;
  if (kept.capacity() == 0) kept.reserve(kSpares);
  req->clear();
  kept.push_back(std::move(req));
}
