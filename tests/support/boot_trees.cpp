/*
 * Lays out the directories a service process is pointed at and spells out the boot answer expected
 * for them. The JSON is written by hand, so its paths must change together with those the
 * constructor creates.
 */
#include "support/boot_trees.h"

#include <fstream>
#include <sstream>

BootTrees::BootTrees() : kernel(5000, '\0') {
  // The byte at offset i is known from i alone: offset 30 holds 'e'.
  for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<char>('a' + i % 26);
  tree.file("netinstall/Fedora-41/images/pxeboot/vmlinuz", kernel);
  tree.file("kickstarts/aa:bb.ks", kKickstart);
}

std::string BootTrees::bootAnswer() {
  return "{\"kernel\":\"http://boot.lan:8080/netinstall/Fedora-41/images/pxeboot/vmlinuz\","
         "\"initrd\":[\"http://boot.lan:8080/netinstall/Fedora-41/images/pxeboot/initrd.img\"],"
         "\"cmdline\":{\"inst.ks\":\"http://boot.lan:8080/kickstarts/aa:bb.ks\","
         "\"inst.repo\":\"http://boot.lan:8080/netinstall/Fedora-41/\"}}\n";
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
