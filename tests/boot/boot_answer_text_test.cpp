#include "boot/boot_answer_text.h"

#include <gtest/gtest.h>

#include "boot/boot_document.h"

namespace {
// What the record's own encoding gives for the same machine.
std::string encoded(const std::string& base, const std::string& os, const std::string* mac) {
  BootDocument doc;
  doc.kernel = base + "/netinstall/" + os + "/images/pxeboot/vmlinuz";
  doc.initrd = {base + "/netinstall/" + os + "/images/pxeboot/initrd.img"};
  if (mac) doc.cmdline["inst.ks"] = base + "/kickstarts/" + *mac + ".ks";
  doc.cmdline["inst.repo"] = base + "/netinstall/" + os + "/";
  std::string out;
  appendBootDocument(out, doc);
  return out;
}

TEST(BootAnswerText, SameBytesAsTheRecordsEncoding) {
  struct Case {
    std::string base, os, mac;
  };
  const Case cases[] = {
      {"http://192.168.1.10:8080", "Fedora-Server-43", "52:54:00:12:34:56"},
      {"http://b", "", ""},
      // Everything the escaping touches, in settings and in the MAC text a client sends:
      // quotes, HTML-unsafe bytes, controls, valid UTF-8, an invalid byte and a sequence cut
      // short just before the ".ks" that follows it.
      {"http://h\"<&>", "os\\\t", "a\"b<c>&d\n\x01\xc3\xa9\xff"},
      {"http://h", "F", "mac\xe2\x82"},
      {"http://h", "F\xe2\x82", "\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    const BootAnswerText text(c.base, c.os);
    EXPECT_EQ(text.withoutKickstart(), encoded(c.base, c.os, nullptr));
    std::string out = "kept";
    text.appendWithKickstart(out, c.mac);
    EXPECT_EQ(out, "kept" + encoded(c.base, c.os, &c.mac));
  }
}
}  // namespace
