// Install tracking on the operations port: "/" is the page an admin leaves open during a boot
// storm, "/page.css" and "/page.js" its style and script, "/machines" its JSON (all machines, or
// the newest `?limit=N`). Other paths go on to `next` (the metrics page).
#pragma once

#include <prometheus/metric_family.h>

#include <memory>
#include <vector>

#include "http/routing/answer.h"
#include "tracking/install_tracker.h"

Handler trackingHandler(std::shared_ptr<InstallTracker> tracker, Handler next);

// Machines by stage (a gauge) and boot answers after the installer had started (a counter).
void collectTracking(InstallTracker& tracker, std::vector<prometheus::MetricFamily>& out);
