#include "http/protocol/authority.h"

#include <cstddef>

#include "base/char_classes.h"
#include "base/decimal.h"
#include "base/text.h"

namespace {
// Any number of digits, none too: a port is checked for its form, not its value.
bool isDigits(std::string_view text) {
  for (char c : text)
    if (!isDigit(c)) return false;
  return true;
}

// Unreserved and sub-delimiter bytes, "%XX" escapes, and ":" where `colonAllowed`.
bool isEscapedText(std::string_view text, bool colonAllowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isUnreserved(c) || isSubDelim(c) || (colonAllowed && c == ':')) continue;
    if (c != '%' || i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 ||
        hexDigitValue(text[i + 2]) < 0)
      return false;
    i += 2;
  }
  return true;
}

// 0 to 255 in decimal, without leading zeros.
bool isDecOctet(std::string_view text) {
  if (text.size() > 1 && text.front() == '0') return false;
  return parseDecimal(text, 255).has_value();
}

bool isIpv4Address(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !isDecOctet(text.substr(0, dot))) return false;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return true;
}

bool isHexGroup(std::string_view text) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text)
    if (hexDigitValue(c) < 0) return false;
  return true;
}

// The 16-bit groups of one side of "::", counted in `groups`; an IPv4 address may stand in for
// the last two when `ipv4AtEnd`.
bool countGroups(std::string_view side, bool ipv4AtEnd, int& groups) {
  groups = 0;
  if (side.empty()) return true;
  for (;;) {
    const size_t colon = side.find(':');
    const std::string_view group = side.substr(0, colon);
    if (colon == std::string_view::npos && ipv4AtEnd && group.find('.') != std::string_view::npos) {
      if (!isIpv4Address(group)) return false;
      groups += 2;
      return true;
    }
    if (!isHexGroup(group)) return false;
    ++groups;
    if (colon == std::string_view::npos) return true;
    side.remove_prefix(colon + 1);
  }
}

bool isIpv6Address(std::string_view text) {
  const size_t gap = text.find("::");
  int left = 0, right = 0;
  if (gap == std::string_view::npos) return countGroups(text, true, left) && left == 8;
  if (!countGroups(text.substr(0, gap), false, left)) return false;
  if (!countGroups(text.substr(gap + 2), true, right)) return false;
  return left + right <= 7;  // "::" stands for at least one group
}

// "v", hex digits, ".", then unreserved, sub-delimiter or ":" bytes.
bool isIpFuture(std::string_view text) {
  if (text.empty() || (text.front() != 'v' && text.front() != 'V')) return false;
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
  for (char c : text.substr(1, dot - 1))
    if (hexDigitValue(c) < 0) return false;
  for (char c : text.substr(dot + 1))
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
  return true;
}
}  // namespace

bool isValidAuthority(std::string_view authority) {
  // Neither host nor port holds "@", so the first one ends the userinfo.
  if (const size_t at = authority.find('@'); at != std::string_view::npos) {
    if (!isEscapedText(authority.substr(0, at), true)) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = authority.substr(1, close - 1);
    if (!isIpv6Address(literal) && !isIpFuture(literal)) return false;
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return false;
    port = authority.substr(authority.empty() ? 0 : 1);
  } else {
    // A registered name (an IPv4 address is one by its bytes) holds no ":".
    const size_t colon = authority.find(':');
    if (!isEscapedText(authority.substr(0, colon), false)) return false;
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  return isDigits(port);
}
