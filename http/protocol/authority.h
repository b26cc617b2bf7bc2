// The authority of a request target ("user@host:port"), checked by the URI syntax of RFC 3986.
#pragma once

#include <string_view>

// True when `authority` is an optional userinfo and "@", then a registered name, an IPv4
// address or a bracketed IP literal (IPv6 address or "v" future form), then an optional ":"
// and a port of digits only. An empty name, an empty port and a trailing dot are allowed.
bool isValidAuthority(std::string_view authority);
