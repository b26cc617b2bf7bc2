// Cost of building the document of a typical boot answer (with a kickstart).
#include <benchmark/benchmark.h>

#include <string>

#include "boot/boot_document.h"
#include "boot/json_string.h"

namespace {
BootDocument typicalAnswer() {
  const std::string base = "http://boot.example.lan:8080";
  const std::string os = "Fedora-Server-43-netinstall-ssacli";
  BootDocument doc;
  doc.kernel = base + "/netinstall/" + os + "/images/pxeboot/vmlinuz";
  doc.initrd = {base + "/netinstall/" + os + "/images/pxeboot/initrd.img"};
  doc.cmdline = {{"inst.ks", base + "/kickstarts/01:23:45:67:89:ab.ks"},
                 {"inst.repo", base + "/netinstall/" + os + "/"}};
  return doc;
}

void BM_BootDocument(benchmark::State& state) {
  const BootDocument doc = typicalAnswer();
  // Lives outside the loop: clear() keeps the capacity, so after the first pass the timing shows
  // the writing and hardly any growth of the string.
  std::string out;
  for (auto _ : state) {
    out.clear();
    appendBootDocument(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  // Each pass writes the same document, so the size left by the last one times the passes is the
  // total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_BootDocument);

void BM_JsonStringNonAscii(benchmark::State& state) {
  // Mixes sequences of two bytes (e acute), three (U+2028, a line separator) and four (U+1F600)
  // with a lone FF, which is never valid UTF-8.
  const std::string text = "caf\xc3\xa9 <\xe2\x80\xa8> \xff r\xc3\xa9seau/\xf0\x9f\x98\x80";
  std::string out;
  for (auto _ : state) {
    out.clear();
    appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonStringNonAscii);
}  // namespace
