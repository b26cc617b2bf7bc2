// The metrics port (METRICS_PORT): the Prometheus text format (0.0.4) of what the service's
// front counted, its loops and threads, and the process's own figures from /proc/self. Served by
// a front of its own, so a scrape never waits behind boot queries or downloads, nor they behind
// a scrape.
#pragma once

#include <prometheus/registry.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "http/front/server.h"
#include "http/routing/answer.h"

class Front;
class InstallTracker;

class MetricsPage {
 public:
  // `served` is the front whose counts are shown; it must keep counting and outlive the page.
  // `tracker` (null: none) adds install tracking's families.
  explicit MetricsPage(const Front& served, std::shared_ptr<InstallTracker> tracker = nullptr);
  // Every family as collected now, in the text format.
  std::string render();

 private:
  const Front& served_;
  std::shared_ptr<InstallTracker> tracker_;
  // What is kept off the hot path lives in the client library's own registry.
  prometheus::Registry registry_;
  prometheus::Counter* scrapes_;
};

// The metrics port's handler: GET and HEAD of "/metrics" get the page, other methods there 405,
// every other path the not-found answer.
Handler metricsHandler(std::shared_ptr<MetricsPage> page);

// The metrics port's own server: a listener on all local addresses, a front of one loop (which
// accepts for itself), and a thread of its own that serves it until it fails. With a tracker it
// is the operations port: install tracking's page and JSON beside the metrics.
class MetricsServer {
 public:
  // Port 0 takes any free port (tests). Errors read as HttpServer::open's.
  static Error open(int port, const Front& served, std::unique_ptr<MetricsServer>& out,
                    std::shared_ptr<InstallTracker> tracker = nullptr);
  // Stops serving and waits for its thread.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const { return listener_->port(); }
  const Front& front() const { return listener_->front(); }
  // Starts serving; `failed` is called on its thread should serving end for good.
  void start(std::function<void(const Error&)> failed);

 private:
  MetricsServer(std::unique_ptr<HttpServer> listener, const Front& served,
                std::shared_ptr<InstallTracker> tracker);
  std::unique_ptr<HttpServer> listener_;
  std::shared_ptr<InstallTracker> tracker_;
  std::shared_ptr<MetricsPage> page_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
