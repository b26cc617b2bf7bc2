// The boot answer for Pixiecore: the record the boot endpoint fills and its compact JSON form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/answer.h"

struct BootResponse {
  std::string Kernel;
  std::vector<std::string> Initrd;
  // std::string compares bytes as unsigned char, so the map iterates in the key order the
  // document needs.
  std::map<std::string, std::string> Cmdline;
};

// Appends the document to `out`: {"kernel":...,"initrd":[...],"cmdline":{...}} with no
// whitespace, command-line keys in byte order, and one final line feed.
void appendBootDocument(std::string& out, const BootResponse& resp);

// Writes the document as the response body in one write, so a document that fits the response
// buffer goes out whole with its length. Returns the error of that write.
Error writeBootResponse(Answer& w, const BootResponse& resp);
