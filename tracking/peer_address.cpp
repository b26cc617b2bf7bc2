#include "tracking/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const PeerAddress& a) {
  return std::memcmp(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

PeerAddress mapped(const in_addr& v4) {
  PeerAddress a;
  std::memcpy(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(a.bytes.data() + 12, &v4, 4);
  return a;
}
}  // namespace

std::optional<PeerAddress> PeerAddress::of(const sockaddr* peer) {
  if (!peer) return std::nullopt;
  if (peer->sa_family == AF_INET) {
    sockaddr_in v4;
    // Copied out rather than cast, which avoids alignment and aliasing trouble.
    std::memcpy(&v4, peer, sizeof v4);
    return mapped(v4.sin_addr);
  }
  if (peer->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, peer, sizeof v6);
    PeerAddress a;
    std::memcpy(a.bytes.data(), &v6.sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

std::optional<PeerAddress> PeerAddress::parse(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return mapped(v4);
  PeerAddress a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string PeerAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (isMapped(*this))
    inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
  else
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  return out;
}

size_t PeerAddressHash::operator()(const PeerAddress& a) const {
  // FNV-1a over the 16 bytes: addresses of one network differ in their last bytes.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : a.bytes) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}
