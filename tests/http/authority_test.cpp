// Request-target authorities checked by URI syntax.
#include "http/protocol/authority.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {
TEST(Authority, Table) {
  // Inside brackets the groups must add up to eight, where "::" stands for at least one group and
  // an IPv4 tail counts as two. So 1:2:3:4:5:6:7:: passes with 7 plus 1, and eight groups followed
  // by "::" fail. Six groups and an IPv4 tail make 8 and pass; seven make 9 and fail. Five groups,
  // "::" and a tail also pass, with 5 plus 1 plus 2.
  const std::pair<std::string, bool> cases[] = {
      // Registered names, with and without a port.
      {"example.com", true},
      {"example.com.", true},  // a trailing dot names the root
      {"example.com.:1", true},
      {"example.com.:1.2", false},
      {"example.com:", true},  // an empty port
      {"example.com:080", true},
      {"example.com:-1", false},
      {"example.com:+1", false},
      {"example.com:8 0", false},
      {"", true},
      {":80", true},
      {"a-b_c~d!$&'()*+,;=", true},
      {"a%2Eb%2e", true},
      {"a%2", false},
      {"a%zz", false},
      {"a%", false},
      {"a b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a#b", false},
      {"a\\b", false},
      {"\xc3\xa9xample", false},  // raw non-ASCII must be escaped
      // IPv4 addresses (any dotted digits are also a registered name).
      {"123.40.56.78:9000", true},
      {"123.40.56.78:9000:80", false},
      {"123.40.56.78:", true},
      {"999.1.1.1", true},
      // IP literals.
      {"[abcd::ef98:0:7654:321]", true},
      {"[abcd::ef98:0:7654:321]:98", true},
      {"[abcd::ef98:0:7654:321]:", true},
      {"[abcd::ef98:0:7654:321].:98", false},
      {"[abcd::ef98:0:7654:321]x", false},
      {"extra[abcd::ef98:0:7654:321]", false},
      {"[abcd::ef98:0:7654:321", false},
      {"abcd::ef98:0:7654:321]", false},
      {"[]", false},
      {"[::]", true},
      {"[::1]", true},
      {"[1::]", true},
      {"[1:2:3:4:5:6:7:8]", true},
      {"[1:2:3:4:5:6:7]", false},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[1:2:3:4:5:6:7::]", true},
      {"[1:2:3:4:5:6:7:8::]", false},
      {"[::1:2:3:4:5:6:7]", true},
      {"[1::2::3]", false},
      {"[:::]", false},
      {"[:1]", false},
      {"[1:]", false},
      {"[12345::]", false},
      {"[g::]", false},
      {"[::ffff:192.0.2.1]", true},
      {"[1:2:3:4:5:6:192.0.2.1]", true},
      {"[1:2:3:4:5:6:7:192.0.2.1]", false},
      {"[1:2:3:4:5::192.0.2.1]", true},
      {"[1:2:3:4:5:6::192.0.2.1]", false},
      {"[::192.0.2.256]", false},
      {"[::192.0.2.01]", false},
      {"[::192.0.2]", false},
      {"[192.0.2.1::]", false},
      {"[::1%25eth0]", false},
      {"[v1.x]", true},
      {"[VF.a:b!]", true},
      {"[v.x]", false},
      {"[v1.]", false},
      {"[vg.x]", false},
      {"[v1.x/y]", false},
      // Userinfo.
      {"user:pass@example.com:80", true},
      {"@example.com", true},
      {"us%20er@[::1]", true},
      {"a@b@c", false},
      {"us er@host", false},
      {"user@host:x", false},
  };
  // PrintToString escapes unprintable bytes, so a failing row with raw non-ASCII stays readable in
  // the message.
  for (const auto& [authority, valid] : cases)
    EXPECT_EQ(isValidAuthority(authority), valid) << testing::PrintToString(authority);
}
}  // namespace
