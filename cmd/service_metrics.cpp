/*
 * Builds the Prometheus text page about the service and serves it from a listener of its own. For
 * a request, metricsHandler() checks path and method, then MetricsPage::render() gathers one list
 * of families: the registry's, the watched front's counts, install tracking's when there is a
 * tracker, and the process's figures from /proc. Of these the registry holds just the scrape
 * counter; the others are collected anew for each page. A MetricsServer is opened first and
 * started second: start() accepts on a thread of its own, which the destructor stops and joins.
 */
#include "cmd/service_metrics.h"

#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

#include "boot/boot_handler.h"
#include "cmd/startup.h"
#include "cmd/tracking_routes.h"
#include "http/front/front.h"

namespace {
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Indexed by route tag, so the order must follow ServiceRoute, from kOtherRoute at 0 to
// kKickstartsRoute at 3. The asserts catch a changed number of routes, not two names swapped.
constexpr const char* kRouteNames[] = {"other", "boot", "netinstall", "kickstarts"};
static_assert(std::size(kRouteNames) == kRouteTags);
static_assert(kKickstartsRoute + 1 == kRouteTags);
constexpr const char* kStatusClassNames[] = {"2xx", "3xx", "4xx", "5xx"};
static_assert(std::size(kStatusClassNames) == kStatusClasses);

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// The reference points into f.metric and holds only until the next sample is added to the same
// family, which may move the vector's elements. Callers fill in the value at once.
ClientMetric& sample(MetricFamily& f, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric& m = f.metric.emplace_back();
  m.label = std::move(labels);
  return m;
}

void addCounter(std::vector<MetricFamily>& out, std::string name, std::string help, double value) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Counter);
  sample(f).counter.value = value;
  out.push_back(std::move(f));
}

void addGauge(std::vector<MetricFamily>& out, std::string name, std::string help, double value) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Gauge);
  sample(f).gauge.value = value;
  out.push_back(std::move(f));
}

// The front's counts, summed over its loops now.
// Time to answer by route, as a histogram of the loops' buckets.
MetricFamily durationFamily(const FrontTotals& t) {
  MetricFamily duration =
      family("pixiecore_api_request_duration_seconds",
             "Time from a request's complete head to the last byte of its answer handed to the "
             "connection, by route.",
             MetricType::Histogram);
  for (size_t r = 0; r < kRouteTags; ++r) {
    ClientMetric& m = sample(duration, {{"route", kRouteNames[r]}});
    // The loops count a request in one bucket, while the text format wants each bucket to include
    // all the smaller ones: counts of 3, 2 and 1 are written as 3, 5 and 6.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kDurationBuckets; ++b) {
      cumulative += t.durations[r][b];
      // A bucket past the last bound takes whatever was slower than all bounds, so its bound is
      // infinity.
      const double bound =
          b < kDurationBounds.size() ? kDurationBounds[b] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    // Taken from the buckets rather than counted apart, so the total cannot disagree with the last
    // bucket.
    m.histogram.sample_count = cumulative;
    // Nanoseconds to the seconds the family's name promises: 2,500,000,000 becomes 2.5.
    m.histogram.sample_sum = double(t.durationNs[r]) / 1e9;
  }
  return duration;
}

void collectFront(const Front& front, std::vector<MetricFamily>& out) {
  // A front without counts gives zeros, so the families still appear. The totals are taken once
  // and shared by the families below, duration included, so the counts on one page come from the
  // same sum.
  const FrontTotals t = front.counts() ? front.counts()->total() : FrontTotals{};

  MetricFamily boot =
      family("pixiecore_api_boot_answers_total",
             "Boot answers given, by whether they named a kickstart.", MetricType::Counter);
  sample(boot, {{"kickstart", "no"}}).counter.value = double(t.marks[kBootWithoutKickstart]);
  sample(boot, {{"kickstart", "yes"}}).counter.value = double(t.marks[kBootWithKickstart]);
  out.push_back(std::move(boot));

  MetricFamily requests =
      family("pixiecore_api_requests_total",
             "Requests answered, by route and class of the status code.", MetricType::Counter);
  // Every pair of route and class gets a sample, even at zero, so a series exists before its first
  // request and a rate over it sees the first increase.
  for (size_t r = 0; r < kRouteTags; ++r)
    for (size_t k = 0; k < kStatusClasses; ++k)
      sample(requests, {{"route", kRouteNames[r]}, {"status_class", kStatusClassNames[k]}})
          .counter.value = double(t.requests[r][k]);
  out.push_back(std::move(requests));

  MetricFamily body =
      family("pixiecore_api_body_sent_bytes_total",
             "Body bytes of answers handed to client connections, by route.", MetricType::Counter);
  for (size_t r = 0; r < kRouteTags; ++r)
    sample(body, {{"route", kRouteNames[r]}}).counter.value = double(t.bodyBytes[r]);
  out.push_back(std::move(body));

  out.push_back(durationFamily(t));

  addGauge(out, "pixiecore_api_open_connections", "Client connections open now.",
           double(front.connectionCount()));
  addGauge(out, "pixiecore_api_requests_in_progress",
           "Connections with a request read and its answer not yet ended.", double(t.inProgress));
  addGauge(out, "pixiecore_api_front_threads",
           "Threads of the front now: the event loops', the watch's and spares.",
           double(front.threadCount()));
  addCounter(out, "pixiecore_api_loop_hand_overs_total",
             "Event loops handed to a spare thread because a handler ran long.",
             double(t.handOvers));
  addCounter(out, "pixiecore_api_accept_retries_total",
             "Pauses of accepting because descriptors ran out.", double(t.acceptRetries));
}

// Fields of /proc/self/stat after the command name, from the state on (field 3 is index 0).
std::vector<std::string> ownStatFields() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
  // counted from the last one: "7 (a) b) S 1" gives "S" and "1". An empty or unreadable file has
  // none and yields an empty list.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(all.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Looks at the first word of each line and skips the rest until "btime", the boot time in seconds
// since the epoch. Gives 0 when the line is not found.
double bootTimeSeconds() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// The count includes the descriptor that opendir itself holds while the folder is read. Skipping
// names with a leading dot leaves out "." and "..". A folder that cannot be opened counts as 0.
size_t openDescriptors() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir.get()))
    if (e->d_name[0] != '.') ++n;
  return n;
}

// The usual process figures, named as every Prometheus client names them.
void collectProcess(std::vector<MetricFamily>& out) {
  const std::vector<std::string> stat = ownStatFields();
  // Index 21 is the highest used below; with fewer fields these four figures are left off the page
  // rather than shown as zero.
  if (stat.size() > 21) {
    // Times in this file are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks
    // make 3 seconds.
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    addCounter(out, "process_cpu_seconds_total", "User and system CPU time spent in seconds.",
               (std::stod(stat[11]) + std::stod(stat[12])) / ticks);
    // The kernel gives the start in ticks after boot, so the boot time is added to get a time
    // since the epoch.
    addGauge(out, "process_start_time_seconds",
             "Start time of the process since unix epoch in seconds.",
             bootTimeSeconds() + std::stod(stat[19]) / ticks);
    addGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
             std::stod(stat[20]));
    // The resident size is in pages, unlike the virtual size above, which is already in bytes.
    addGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
             std::stod(stat[21]) * double(::sysconf(_SC_PAGESIZE)));
  }
  addGauge(out, "process_open_fds", "Number of open file descriptors.", double(openDescriptors()));
  // The soft limit, the one at which opening fails; no limit is shown as infinity. If the call
  // fails, the family is left out.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    addGauge(out, "process_max_fds", "Maximum number of open file descriptors.",
             limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                             : double(limit.rlim_cur));
}
}  // namespace

// registry_ is declared before scrapes_ and so exists when the counter is registered in it. The
// registry owns the counter; scrapes_ merely points to it.
MetricsPage::MetricsPage(const Front& served, std::shared_ptr<InstallTracker> tracker)
    : served_(served),
      tracker_(std::move(tracker)),
      scrapes_(&prometheus::BuildCounter()
                    .Name("pixiecore_api_metrics_scrapes_total")
                    .Help("Times this page was asked for.")
                    .Register(registry_)
                    .Add({})) {}

std::string MetricsPage::render() {
  // Counted before collecting, so a page includes its own scrape: the first one shows 1.
  scrapes_->Increment();
  std::vector<MetricFamily> families = registry_.Collect();
  collectFront(served_, families);
  if (tracker_) collectTracking(*tracker_, families);
  collectProcess(families);
  return prometheus::TextSerializer().Serialize(families);
}

Handler metricsHandler(std::shared_ptr<MetricsPage> page) {
  return [page](Answer& answer, const Request& request) {
    // The path is checked before the method, so a POST to another path gets the not-found answer,
    // not 405.
    if (request.sentPath != "/metrics") {
      answerNotFound(answer);
      return;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      answer.header().set("Allow", "GET, HEAD");
      answerPlainError(answer, 405, "405 method not allowed");
      return;
    }
    const std::string text = page->render();
    answer.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    // The install page's policy admits this origin's scripts: no browser may take this for one.
    answer.header().set("X-Content-Type-Options", "nosniff");
    // The length comes from the finished text, so the page is rendered for HEAD as well, and a
    // HEAD counts as a scrape.
    answer.header().set("Content-Length", std::to_string(text.size()));
    answer.write(text);
  };
}

// tracker_ is declared before page_, so it copies the pointer before page_ moves it away. Swapping
// the two members would leave tracker_ null.
MetricsServer::MetricsServer(std::unique_ptr<HttpServer> listener, const Front& served,
                             std::shared_ptr<InstallTracker> tracker)
    : listener_(std::move(listener)),
      tracker_(tracker),
      page_(std::make_shared<MetricsPage>(served, std::move(tracker))) {}

Error MetricsServer::open(int port, const Front& served, std::unique_ptr<MetricsServer>& out,
                          std::shared_ptr<InstallTracker> tracker) {
  std::unique_ptr<HttpServer> listener;
  // One loop: scrapes come seldom and one at a time.
  FrontOptions options;
  options.loops = 1;
  // On failure out is left untouched, and the caller gets the listener's error.
  if (Error err = HttpServer::open(port, listener, options)) return err;
  out.reset(new MetricsServer(std::move(listener), served, std::move(tracker)));
  return {};
}

void MetricsServer::start(std::function<void(const Error&)> failed) {
  Handler metrics = metricsHandler(page_);
  // Shared, and captured by the thread below, so the handler lives as long as the accept loop that
  // uses it.
  auto root = std::make_shared<const Handler>(
      tracker_ ? trackingHandler(tracker_, std::move(metrics)) : std::move(metrics));
  if (tracker_) tracker_->startMerging();
  thread_ = std::thread([this, root, failed = std::move(failed)] {
    Error err = acceptConnections(*listener_, root);
    // Shutting the listener down ends the loop too; stopping_ tells that wanted end from a real
    // failure, which alone is reported.
    if (!stopping_.load() && failed) failed(err);
  });
}

MetricsServer::~MetricsServer() {
  // Without start() there is no thread to stop, and the members are simply destroyed.
  if (thread_.joinable()) {
    // Must come before shutdown(): otherwise the accept thread could return, find the flag unset
    // and report a failure, which in the running service ends the process.
    stopping_.store(true);
    listener_->shutdown();
    thread_.join();
    // No thread of the metrics front outlives it.
    listener_->front().threadsEndedWithin(std::chrono::seconds(5));
  }
}
