/*
 * Pins the JSON line that appendBootDocument writes for a BootResponse: lower-case member names,
 * sorted command line keys, and empty members kept as "", [] or {} instead of being left out. Each
 * test encodes a filled struct into an empty string and compares all of it.
 */
#include "boot/boot_response.h"

#include <gtest/gtest.h>

namespace {
std::string document(const BootResponse& resp) {
  std::string out;
  appendBootDocument(out, resp);
  return out;
}

TEST(BootDocument, CompactFormWithMembersInFixedOrder) {
  BootResponse resp;
  resp.Kernel = "http://b/netinstall/F/images/pxeboot/vmlinuz";
  resp.Initrd = {"http://b/netinstall/F/images/pxeboot/initrd.img"};
  resp.Cmdline = {{"inst.repo", "http://b/netinstall/F/"}, {"inst.ks", "http://b/kickstarts/m.ks"}};
  EXPECT_EQ(document(resp),
            "{\"kernel\":\"http://b/netinstall/F/images/pxeboot/vmlinuz\","
            "\"initrd\":[\"http://b/netinstall/F/images/pxeboot/initrd.img\"],"
            "\"cmdline\":{\"inst.ks\":\"http://b/kickstarts/m.ks\","
            "\"inst.repo\":\"http://b/netinstall/F/\"}}\n");
}

TEST(BootDocument, CommandLineKeysInUnsignedByteOrder) {
  BootResponse resp;
  // "<" sorts by its raw byte 0x3C; sorted by its escaped form, which begins with a backslash
  // (0x5C), it would come after "B" (0x42).
  resp.Cmdline = {{"\xc3\xa9", "4"}, {"a", "2"}, {"ab", "3"}, {"B", "1"}, {"<", "0"}};
  EXPECT_EQ(document(resp),
            "{\"kernel\":\"\",\"initrd\":[],\"cmdline\":{\"\\u003c\":\"0\",\"B\":\"1\",\"a\":\"2\","
            "\"ab\":\"3\",\"\xc3\xa9\":\"4\"}}\n");
}

TEST(BootDocument, SeveralInitrdsAndEscapedValues) {
  BootResponse resp;
  resp.Kernel = "k\"\n";
  resp.Initrd = {"a", "b&c"};
  EXPECT_EQ(document(resp),
            "{\"kernel\":\"k\\\"\\n\",\"initrd\":[\"a\",\"b\\u0026c\"],\"cmdline\":{}}\n");
}
}  // namespace
