// The metrics port. With it on, a known set of requests moves every counter by exactly what was
// sent and answered, and Prometheus's own parser (the Python client library) reads every family
// of the page. With it off, "/metrics" is the usual not-found answer and nothing more listens.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cmd/service_metrics.h"
#include "cmd/startup.h"
#include "http/front/front.h"
#include "support/ask_server.h"
#include "support/boot_trees.h"
#include "support/child_process.h"
#include "support/common_answers.h"
#include "support/listening_port.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerThreads = 1;
#else
constexpr size_t kSanitizerThreads = 0;
#endif

// Prints every family's name and type, then every sample as "name{k=v,...} value", as the
// Prometheus client library for Python parses the page; fails on anything it cannot parse.
constexpr const char* kParser = R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(sys.stdin.read()):
    print("family", f.name, f.type)
    for s in f.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print("sample", s.name + "{" + labels + "}", repr(s.value))
)";

bool pythonParserPresent() {
  return std::system("/usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null") == 0;
}

struct Page {
  std::map<std::string, std::string> types;  // family name as Python names it -> type
  std::map<std::string, double> samples;     // "name{k=v,...}" -> value

  double at(const std::string& key) const {
    auto it = samples.find(key);
    if (it == samples.end()) throw std::runtime_error("no sample " + key);
    return it->second;
  }
};

Page parseWithPython(const std::string& text) {
  TempTree dir;
  std::ofstream(dir.path("page")) << text;
  std::ofstream(dir.path("parse.py")) << kParser;
  const std::string command = "/usr/bin/python3 " + dir.path("parse.py") + " < " +
                              dir.path("page") + " > " + dir.path("out") + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string out = readWholeFile(dir.path("out"));
  if (status != 0) throw std::runtime_error("the parser refused the page:\n" + out + "\n" + text);
  Page page;
  std::istringstream lines(out);
  for (std::string kind, name, value; lines >> kind >> name >> value;) {
    if (kind == "family")
      page.types[name] = value;
    else
      page.samples[name] = std::stod(value);
  }
  return page;
}

// The page's answer, whole.
std::string fetchPage(int port) {
  return ::exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

int statusOf(const std::string& answer) {
  return std::stoi(answer.substr(9, 3));
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pythonParserPresent())
      GTEST_SKIP() << "python3-prometheus-client is not installed (/usr/bin/python3)";
    tree_.tree.file("netinstall/big.img", "");
    ASSERT_EQ(::truncate(tree_.tree.path("netinstall/big.img").c_str(), 64 << 20), 0);
    ASSERT_FALSE(MetricsServer::open(0, server_.front(), metrics_));
    metrics_->start({});
  }
  Page scrape() {
    ++scrapes_;
    const std::string answer = fetchPage(metrics_->port());
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                          "X-Content-Type-Options: nosniff\r\n"),
              std::string::npos);
    return parseWithPython(bodyOf(answer));
  }

  LogCapture log_;  // the boot queries' lines
  BootTrees tree_;
  ServiceSettings settings_{
      tree_.netinstall(), tree_.kickstarts(), BootTrees::kBaseUrl, "Fedora-41", 0, std::nullopt};
  TestServer server_{serviceRoutes(settings_, {"Fedora-41"}),
                     FrontOptions{.loops = 2, .counting = true}, handOverRuleFromEnvironment()};
  std::unique_ptr<MetricsServer> metrics_;
  int scrapes_ = 0;
};

const char* const kRoutes[] = {"other", "boot", "netinstall", "kickstarts"};
const char* const kClasses[] = {"2xx", "3xx", "4xx", "5xx"};

std::string requestsKey(const std::string& route, const std::string& statusClass) {
  return "pixiecore_api_requests_total{route=" + route + ",status_class=" + statusClass + "}";
}

TEST_F(MetricsTest, CountersMoveByExactlyWhatWasAnswered) {
  const Page before = scrape();
  const int scrapesBefore = scrapes_;

  struct Ask {
    std::string request;
    std::string route;
    int status;
    bool handled;  // reached the service's handler (a malformed request does not)
  };
  const std::string closing = "Host: x\r\nConnection: close\r\n\r\n";
  const Ask asks[] = {
      {"GET /v1/boot/cc:dd HTTP/1.1\r\n" + closing, "boot", 200, true},
      {"HEAD /v1/boot/cc:dd HTTP/1.1\r\n" + closing, "boot", 200, true},
      {"GET /v1/boot/ HTTP/1.1\r\n" + closing, "boot", 400, true},
      {"GET /netinstall/Fedora-41/images/pxeboot/vmlinuz HTTP/1.1\r\n" + closing, "netinstall", 200,
       true},
      {"HEAD /netinstall/Fedora-41/images/pxeboot/vmlinuz HTTP/1.1\r\n" + closing, "netinstall",
       200, true},
      {"GET /netinstall/Fedora-41/ HTTP/1.1\r\n" + closing, "netinstall", 200, true},
      {"GET /netinstall/absent HTTP/1.1\r\n" + closing, "netinstall", 404, true},
      {"GET /kickstarts/aa:bb.ks HTTP/1.1\r\nRange: bytes=0-3\r\n" + closing, "kickstarts", 206,
       true},
      {"GET /kickstarts/aa:bb.ks HTTP/1.1\r\n" + closing, "kickstarts", 200, true},
      {"GET /v1/boot HTTP/1.1\r\n" + closing, "other", 301, true},
      {"GET /elsewhere HTTP/1.1\r\n" + closing, "other", 404, true},
      {"GET /metrics HTTP/1.1\r\n" + closing, "other", 404, true},
      {"GARBAGE\r\n\r\n", "other", 400, false},
  };
  std::map<std::string, double> requests, body;
  int handled = 0;
  for (const Ask& a : asks) {
    const std::string answer = ::exchange(server_.port(), a.request);
    ASSERT_EQ(statusOf(answer), a.status) << a.request << answer;
    requests[requestsKey(a.route, kClasses[a.status / 100 - 2])] += 1;
    body[a.route] += static_cast<double>(bodyOf(answer).size());
    handled += a.handled;
  }
  // Three boot answers with a kickstart on one kept connection.
  Client kept(server_.port());
  for (int i = 0; i < 3; ++i) {
    kept.send("GET /v1/boot/aa:bb HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = kept.readAnswer();
    ASSERT_EQ(bodyOf(answer), BootTrees::bootAnswer());
    requests[requestsKey("boot", "2xx")] += 1;
    body["boot"] += static_cast<double>(bodyOf(answer).size());
    ++handled;
  }

  // A request is counted just after its last byte went out: the test may read that byte first.
  Page after = scrape();
  for (auto deadline = Clock::now() + std::chrono::seconds(10);
       after.at("pixiecore_api_requests_in_progress{}") != 0 && Clock::now() < deadline;)
    after = scrape();
  EXPECT_EQ(after.at("pixiecore_api_requests_in_progress{}"), 0);
  auto moved = [&](const std::string& key) { return after.at(key) - before.at(key); };
  for (const char* route : kRoutes) {
    for (const char* statusClass : kClasses) {
      const std::string key = requestsKey(route, statusClass);
      EXPECT_EQ(moved(key), requests[key]) << key;
    }
    const std::string bodyKey =
        std::string("pixiecore_api_body_sent_bytes_total{route=") + route + "}";
    EXPECT_EQ(moved(bodyKey), body[route]) << bodyKey;
  }
  EXPECT_EQ(moved("pixiecore_api_boot_answers_total{kickstart=yes}"), 3);
  EXPECT_EQ(moved("pixiecore_api_boot_answers_total{kickstart=no}"), 2);
  // Every boot-route request was timed, each in one bucket.
  EXPECT_EQ(moved("pixiecore_api_request_duration_seconds_count{route=boot}"), 6);
  EXPECT_EQ(after.at("pixiecore_api_request_duration_seconds_bucket{le=+Inf,route=boot}"),
            after.at("pixiecore_api_request_duration_seconds_count{route=boot}"));
  EXPECT_GT(moved("pixiecore_api_request_duration_seconds_sum{route=boot}"), 0);
  EXPECT_EQ(moved("pixiecore_api_metrics_scrapes_total{}"), scrapes_ - scrapesBefore);
  if (everyHandlerHandedOver()) {
    EXPECT_EQ(moved("pixiecore_api_loop_hand_overs_total{}"), handled);
  }
}

TEST_F(MetricsTest, EveryFamilyParsesWithItsType) {
  const Page page = scrape();
  const std::map<std::string, std::string> want = {
      {"pixiecore_api_accept_retries", "counter"},
      {"pixiecore_api_body_sent_bytes", "counter"},
      {"pixiecore_api_boot_answers", "counter"},
      {"pixiecore_api_front_threads", "gauge"},
      {"pixiecore_api_loop_hand_overs", "counter"},
      {"pixiecore_api_metrics_scrapes", "counter"},
      {"pixiecore_api_open_connections", "gauge"},
      {"pixiecore_api_request_duration_seconds", "histogram"},
      {"pixiecore_api_requests", "counter"},
      {"pixiecore_api_requests_in_progress", "gauge"},
      {"process_cpu_seconds", "counter"},
      {"process_max_fds", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
  };
  EXPECT_EQ(page.types, want);
  // This very process, as the system sees it.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(page.at("process_max_fds{}"), static_cast<double>(limit.rlim_cur));
  EXPECT_GT(page.at("process_open_fds{}"), 0);
  EXPECT_GT(page.at("process_resident_memory_bytes{}"), 0);
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_LE(page.at("process_start_time_seconds{}"), now + 1);
  EXPECT_GT(page.at("process_start_time_seconds{}"), now - 3600);
  EXPECT_GE(page.at("pixiecore_api_front_threads{}"), 3);  // two loops and the watch
}

TEST_F(MetricsTest, OpenConnectionsAndRequestsInProgress) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(server_.port()));
    idle.back()->send("GET /kickstarts/aa:bb.ks HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(bodyOf(idle.back()->readAnswer()), BootTrees::kKickstart);
  }
  // A download to a client that does not read: in progress until the client goes.
  auto stalled = std::make_unique<Client>(server_.port(), 4096);
  stalled->send("GET /netinstall/big.img HTTP/1.1\r\nHost: x\r\n\r\n");
  auto waitFor = [&](double open, double inProgress) {
    Page page;
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
      page = scrape();
      if (page.at("pixiecore_api_open_connections{}") == open &&
          page.at("pixiecore_api_requests_in_progress{}") == inProgress)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "open " << page.at("pixiecore_api_open_connections{}") << ", in progress "
                  << page.at("pixiecore_api_requests_in_progress{}");
    return false;
  };
  EXPECT_TRUE(waitFor(4, 1));
  stalled.reset();
  EXPECT_TRUE(waitFor(3, 0));
}

// The service as built, in a process of its own: the launcher takes the metrics port as its
// fifth argument (0: any free port) and leaves the page off without it.
class MetricsSettingTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"env",
                                     "-u",
                                     "NOTIFY_SOCKET",
                                     serviceLauncherPath(),
                                     "0",
                                     boot_.netinstall(),
                                     boot_.kickstarts(),
                                     BootTrees::kBaseUrl};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv, log_);
  }
  // Once the process listens on `count` ports, and each port answers a request its front
  // answers itself (no handler, so no spare thread), the threads that start-up made.
  std::vector<int> awaitPorts(ChildProcess& service, size_t count) {
    std::vector<int> ports;
    for (auto deadline = Clock::now() + std::chrono::seconds(10);
         Clock::now() < deadline && ports.size() < count;) {
      ports = listeningPortsOf(service.pid());
      if (ports.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ports.size(), count) << readWholeFile(log_);
    for (int port : ports)
      EXPECT_EQ(::exchange(port, "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    .substr(0, 17),
                "HTTP/1.1 200 OK\r\n");
    return ports;
  }
  size_t threadsOf(const ChildProcess& service) {
    const std::string status = readWholeFile("/proc/" + std::to_string(service.pid()) + "/status");
    const size_t at = status.find("\nThreads:\t");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 10));
  }

  BootTrees boot_;
  TempTree scratch_;
  const std::string log_ = scratch_.path("service.log");
  // The main thread, which accepts, the front's watch and the log's writer, beside one loop
  // per core (and the thread sanitizer's own thread, when the launcher runs under it). The child
  // inherits this process's cores, as under a container's CPU set.
  const size_t baseThreads_ = static_cast<size_t>(usableCores()) + 3 + kSanitizerThreads;
};

TEST_F(MetricsSettingTest, OffMetricsIsNotFoundAndNothingElseListensOrRuns) {
  std::unique_ptr<ChildProcess> service = start({});
  const std::vector<int> ports = awaitPorts(*service, 1);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(threadsOf(*service), baseThreads_);
  EXPECT_EQ(askServer(ports[0], "GET", "/metrics"), kNotFound);
  EXPECT_EQ(listeningPortsOf(service->pid()), ports);
  EXPECT_EQ(readWholeFile(log_).find("Metrics"), std::string::npos);
}

TEST_F(MetricsSettingTest, OnASecondPortServesThePage) {
  std::unique_ptr<ChildProcess> service = start({"0"});
  const std::vector<int> ports = awaitPorts(*service, 2);
  ASSERT_EQ(ports.size(), 2u);
  // Its serving thread, the one loop and the watch of its front, and install tracking's
  // merging thread.
  EXPECT_EQ(threadsOf(*service), baseThreads_ + 4);
  std::vector<int> pageStatus;
  for (int port : ports) pageStatus.push_back(statusOf(fetchPage(port)));
  std::sort(pageStatus.begin(), pageStatus.end());
  EXPECT_EQ(pageStatus, (std::vector<int>{200, 404}));
  const std::string log = readWholeFile(log_);
  EXPECT_NE(log.find("Listening on :0\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" Metrics on :0\n")) << log;
}

}  // namespace
