// A client's IP address as install tracking keys machines by it: IPv4 held as an IPv4-mapped
// IPv6 address, so the clients of a dual-stack socket key the same either way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

struct PeerAddress {
  std::array<uint8_t, 16> bytes{};

  // None for a socket address that is not IPv4 or IPv6.
  static std::optional<PeerAddress> of(const sockaddr* peer);
  // From "10.0.0.23" or "fe80::1"; none when it is neither.
  static std::optional<PeerAddress> parse(std::string_view text);
  // "10.0.0.23" for IPv4 (mapped or not), else the IPv6 text form.
  std::string text() const;

  bool operator==(const PeerAddress&) const = default;
};

struct PeerAddressHash {
  size_t operator()(const PeerAddress& a) const;
};
