// What rk512 status makes of the server's counters beyond showing them:
// rates over an interval, the last error in words, and the counters in the
// Prometheus text format (node_exporter's textfile collector).
#pragma once

#include <optional>
#include <string>

#include "output.h"
#include "status.h"

namespace rk512::tool {

// Rates from earlier to later, two looks at the same server run; without
// earlier, since the server's start. A figure the server does not publish
// is nullopt.
struct Rates {
  bool since_start = false;
  double seconds = 0;        // the interval
  double jobs_per_s = 0;     // jobs the controller carried out
  double refused_per_s = 0;  // failures by cause
  double controller_per_s = 0;
  double line_timeout_per_s = 0;
  double line_error_per_s = 0;
  std::optional<double> busy_share;   // 0 to 1: the controller's time on jobs
  std::optional<double> mean_job_us;  // its time per job, when jobs went to it
};

// nullopt, with the reason in *why, when there is nothing to rate: no whole
// set, no time between the looks, or a server restarted in between.
std::optional<Rates> rates_between(const Snapshot& later, const Snapshot* earlier,
                                   std::string* why);

// "rates       over the last 1.0 s: ..." with its newline.
std::string rates_line(const Snapshot& later, const Snapshot* earlier);
// "last error  TIME, fetch, stat3964 17, stat512 0: CAUSE" with its newline.
std::string last_error_line(const Snapshot& snapshot);
// The last error as JSON: null when there is none or it is not published.
Json last_error_json(const Snapshot& snapshot);

// The counters in the Prometheus text format, each family with one HELP and
// one TYPE line, the line's name as the label line="...". A server that does
// not run gives rk512_up 0 alone.
std::string prometheus_text(const Snapshot& snapshot, const std::string& line_label);

}  // namespace rk512::tool
