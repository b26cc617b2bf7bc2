/*
 * Writes a boot document as one compact JSON line, the map's own order giving the order of the
 * command line.
 */
#include "boot/boot_document.h"

#include "boot/json_string.h"

void appendBootDocument(std::string& out, const BootDocument& doc) {
  out.append("{\"kernel\":");
  appendJsonString(out, doc.kernel);
  out.append(",\"initrd\":[");
  for (size_t i = 0; i < doc.initrd.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, doc.initrd[i]);
  }
  out.append("],\"cmdline\":{");
  bool first = true;
  for (const auto& [key, value] : doc.cmdline) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonString(out, value);
  }
  // BootAnswerText cuts exactly these three bytes off to insert members of its own.
  out.append("}}\n");
}
