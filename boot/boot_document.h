// The boot document Pixiecore asks for: the record the boot endpoint fills and its compact JSON
// form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/routing/answer.h"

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

// Writes the document as the response body in one write, so a document that fits the response
// buffer goes out whole with its length. Returns the error of that write.
Error writeBootDocument(Answer& answer, const BootDocument& doc);
