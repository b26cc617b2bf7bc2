/*
 * Pins the exact bytes that appendBootDocument writes for a BootDocument, down to the closing line
 * feed. Each test fills a document, encodes it into an empty string through one helper and
 * compares the whole text, so a change in order, spacing or escaping fails here.
 */
#include "boot/boot_document.h"

#include <gtest/gtest.h>

namespace {
std::string document(const BootDocument& doc) {
  std::string out;
  appendBootDocument(out, doc);
  return out;
}

TEST(BootDocument, CompactFormWithMembersInFixedOrder) {
  BootDocument doc;
  doc.kernel = "http://b/netinstall/F/images/pxeboot/vmlinuz";
  doc.initrd = {"http://b/netinstall/F/images/pxeboot/initrd.img"};
  // inst.repo is given first but expected last: keys come out sorted, not in the order they were
  // added.
  doc.cmdline = {{"inst.repo", "http://b/netinstall/F/"}, {"inst.ks", "http://b/kickstarts/m.ks"}};
  EXPECT_EQ(document(doc),
            "{\"kernel\":\"http://b/netinstall/F/images/pxeboot/vmlinuz\","
            "\"initrd\":[\"http://b/netinstall/F/images/pxeboot/initrd.img\"],"
            "\"cmdline\":{\"inst.ks\":\"http://b/kickstarts/m.ks\","
            "\"inst.repo\":\"http://b/netinstall/F/\"}}\n");
}

TEST(BootDocument, CommandLineKeysInUnsignedByteOrder) {
  BootDocument doc;
  // The values number the expected order. Sorting uses the raw key, since "<" (0x3c) comes before
  // "B" (0x42) although its escaped form starts with a backslash (0x5c). Comparing signed chars
  // would put 0xc3 first.
  doc.cmdline = {{"\xc3\xa9", "4"}, {"a", "2"}, {"ab", "3"}, {"B", "1"}, {"<", "0"}};
  EXPECT_EQ(document(doc),
            "{\"kernel\":\"\",\"initrd\":[],\"cmdline\":{\"\\u003c\":\"0\",\"B\":\"1\",\"a\":\"2\","
            "\"ab\":\"3\",\"\xc3\xa9\":\"4\"}}\n");
}

TEST(BootDocument, SeveralInitrdsAndEscapedValues) {
  BootDocument doc;
  doc.kernel = "k\"\n";
  doc.initrd = {"a", "b&c"};
  EXPECT_EQ(document(doc),
            "{\"kernel\":\"k\\\"\\n\",\"initrd\":[\"a\",\"b\\u0026c\"],\"cmdline\":{}}\n");
}
}  // namespace
