#include "cmd/tracking_routes.h"

#include <charconv>
#include <string>

#include "tracking/install_page.h"
#include "tracking/machines_json.h"

namespace {
// "limit=N" among the query's parameters; none: every machine.
size_t rowLimit(std::string_view query) {
  // The last valid limit wins: "limit=5&limit=9" gives 9, and "limit=5&limit=x" stays at 5.
  size_t limit = SIZE_MAX;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.starts_with("limit=")) {
      size_t n = 0;
      const std::string_view digits = part.substr(6);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The number must fill the whole value: "10x", an empty value and one too large for size_t
      // are ignored, not refused.
      if (ec == std::errc() && end == digits.data() + digits.size()) limit = n;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return limit;
}

// The text is handed over whole: a large list of machines never holds the handler.
void answerText(Answer& answer, std::string_view type, std::string text) {
  answer.header().set("Content-Type", std::string(type));
  answer.header().set("Cache-Control", "no-store");
  answer.header().set("X-Content-Type-Options", "nosniff");
  // The length must be read before the text is moved into the answer on the next line.
  answer.header().set("Content-Length", std::to_string(text.size()));
  answer.writeMoved(std::move(text));
}

// The page and the two files it loads. They are sent afresh on every load, as the document is:
// one that outlived an upgrade in a browser's cache would pair an old script with a new page.
struct PagePart {
  std::string_view path;
  std::string_view type;
  std::string_view (*text)();
  bool policy;
};
constexpr PagePart kPageParts[] = {
    {"/", "text/html; charset=utf-8", installPageHtml, true},
    {"/page.css", "text/css; charset=utf-8", installPageStyle, false},
    {"/page.js", "text/javascript; charset=utf-8", installPageScript, false},
};
const PagePart* pagePart(std::string_view path) {
  for (const PagePart& part : kPageParts)
    if (part.path == path) return &part;
  return nullptr;
}

prometheus::MetricFamily counterFamily(std::string name, std::string help, uint64_t value) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = prometheus::MetricType::Counter;
  family.metric.emplace_back().counter.value = double(value);
  return family;
}
void addStage(prometheus::MetricFamily& machines, const BookView& view, InstallStage s) {
  prometheus::ClientMetric& m = machines.metric.emplace_back();
  m.label = {{"stage", std::string(stageName(s))}};
  m.gauge.value = double(view.countByStage[static_cast<size_t>(s)]);
}

// Install-once: reports recorded by outcome, and boot answers that held a machine at its disk.
void collectInstallOnce(const BookView& view, std::vector<prometheus::MetricFamily>& out) {
  prometheus::MetricFamily reports;
  reports.name = "pixiecore_api_install_reports_total";
  reports.help = "Install reports recorded (or found recorded already), by outcome.";
  reports.type = prometheus::MetricType::Counter;
  for (InstallStage s : kRecordStages) {
    prometheus::ClientMetric& m = reports.metric.emplace_back();
    m.label = {{"outcome", std::string(stageName(s))}};
    m.counter.value = double(view.reports[s == InstallStage::Failed ? 1 : 0]);
  }
  out.push_back(std::move(reports));
  out.push_back(counterFamily("pixiecore_api_boot_held_total",
                              "Boot queries answered 404 because the machine's install record "
                              "holds it at its disk.",
                              view.heldBoots));
}
}  // namespace

Handler trackingHandler(std::shared_ptr<InstallTracker> tracker, Handler next) {
  return [tracker, next = std::move(next)](Answer& answer, const Request& request) {
    const PagePart* part = pagePart(request.sentPath);
    if (!part && request.sentPath != "/machines") return next(answer, request);
    if (request.method != "GET" && request.method != "HEAD") {
      answer.header().set("Allow", "GET, HEAD");
      answerPlainError(answer, 405, "405 method not allowed");
      return;
    }
    if (part) {
      if (part->policy) {
        answer.header().set("Content-Security-Policy", std::string(installPagePolicy()));
        answer.header().set("Referrer-Policy", "no-referrer");
      }
      answerText(answer, part->type, std::string(part->text()));
      return;
    }
    const BookView view = tracker->view(rowLimit(request.query));
    answerText(answer, "application/json", machinesJson(view, tracker->now()));
  };
}

void collectTracking(InstallTracker& tracker, std::vector<prometheus::MetricFamily>& out) {
  const BookView view = tracker.view(0);
  prometheus::MetricFamily machines;
  machines.name = "pixiecore_api_machines";
  machines.help = "Machines tracked now, by install stage.";
  machines.type = prometheus::MetricType::Gauge;
  for (InstallStage s : kCountedStages) addStage(machines, view, s);
  if (view.installOnce)
    for (InstallStage s : kRecordStages) addStage(machines, view, s);
  out.push_back(std::move(machines));
  prometheus::MetricFamily unlinked;
  unlinked.name = "pixiecore_api_unlinked_boot_answers";
  unlinked.help = "MACs answered without a kickstart: no machine of their own, never linkable.";
  unlinked.type = prometheus::MetricType::Gauge;
  unlinked.metric.emplace_back().gauge.value = double(view.unlinkedCount);
  out.push_back(std::move(unlinked));
  out.push_back(counterFamily(
      "pixiecore_api_booted_again_total",
      "Boots (a minute's burst of boot queries is one) of a machine whose installer had started.",
      view.bootedAgain));
  if (view.installOnce) collectInstallOnce(view, out);
  out.push_back(
      counterFamily("pixiecore_api_tracking_forgotten_total",
                    "Machines and addresses forgotten, least recently active first, at the limit.",
                    view.forgotten));
  out.push_back(counterFamily("pixiecore_api_tracking_missed_requests_total",
                              "Requests not tracked because their loop's record was full.",
                              tracker.missed()));
}
