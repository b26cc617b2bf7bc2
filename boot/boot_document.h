// The boot document Pixiecore asks for: the record and its compact JSON form, from which the
// boot answer's text is laid out.
#pragma once

#include <map>
#include <string>
#include <vector>

// What a booting machine is given: URLs of its kernel and initial ramdisks, and the kernel
// command line as key and value.
struct BootDocument {
  std::string kernel;
  std::vector<std::string> initrd;
  // std::string compares bytes as unsigned char, so the map iterates in the key order the
  // document needs.
  std::map<std::string, std::string> cmdline;
};

// Appends the document to `out`: {"kernel":...,"initrd":[...],"cmdline":{...}} with no
// whitespace, command-line keys in byte order, and one final line feed.
void appendBootDocument(std::string& out, const BootDocument& doc);
