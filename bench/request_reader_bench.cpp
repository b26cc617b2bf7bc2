// Reading a typical Pixiecore boot query and a browser's request.
#include <benchmark/benchmark.h>

#include "http/protocol/request_reader.h"

namespace {
void readHead(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    // A new reader for each pass, so no state carries over from the head before; its construction
    // and destruction are part of the measured time.
    RequestReader reader;
    benchmark::DoNotOptimize(reader.read(head, false, false));
    // Uses the parsed path as well as the result of read(), so the compiler cannot drop the work
    // that produced it.
    benchmark::DoNotOptimize(reader.request().path.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

void BM_ReadBootQuery(benchmark::State& state) {
  readHead(state,
           "GET /v1/boot/52:54:00:12:34:56 HTTP/1.1\r\nHost: 10.0.0.5:8080\r\n"
           "User-Agent: pixiecore\r\nAccept-Encoding: gzip\r\n\r\n");
}
BENCHMARK(BM_ReadBootQuery);

// Against the boot query this has a longer path and more fields, among them a byte range and a
// date, so comparing the two shows what a longer head costs.
void BM_ReadBrowserRequest(benchmark::State& state) {
  readHead(state,
           "GET /netinstall/Fedora-Server-43/images/pxeboot/initrd.img HTTP/1.1\r\n"
           "Host: boot.lab:8080\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
           "Connection: keep-alive\r\nRange: bytes=1000-2000\r\n"
           "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
}
BENCHMARK(BM_ReadBrowserRequest);
}  // namespace
