// rk512 status beyond the counters as they stand: the rates between two
// looks, the last error and the blocks' causes in words, the counts' grammar,
// and the Prometheus text format, held to the format's rules by a checker of
// its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "prometheus_check.h"
#include "rk512_shm_layout.h"
#include "status.h"
#include "status_causes.h"
#include "status_metrics.h"

namespace {

namespace st = rk512::shm::status;
using rk512::test::prometheus_faults;
using rk512::tool::Rates;
using rk512::tool::ServerState;
using rk512::tool::Snapshot;

// Server start in Unix seconds. The expected times and the 100 s base of the since-start rates are
// worked out from it, so moving it moves both sides of a comparison together.
constexpr std::uint32_t kStarted = 1700000000;

// Tests name a word by its layout offset; st::slot turns that into the index in the snapshot's
// array, so offsets and indexes must not be mixed.
void set(Snapshot& s, std::size_t offset, std::uint32_t value) {
  s.words[st::slot(offset)] = value;
}

// A running server's look, 100 s after its start, with no job yet.
Snapshot look(st::ControllerKind kind) {
  Snapshot s;
  s.state = ServerState::kRunning;
  s.segment = true;
  s.segment_id = 7;
  s.attached = 2;
  s.server_pid = 4242;
  s.status_published = true;
  s.status_consistent = true;
  set(s, st::kLayout, st::kLayoutValue);
  set(s, st::kVersion, 0x010203);
  set(s, st::kStarted, kStarted);
  set(s, st::kController, kind);
  // A simulation has no line, so its line words hold kUnused rather than 0. A 0 would read as a
  // real count and bring rk512_line_ metrics into the Prometheus text, which the simulation row
  // below rules out.
  if (kind == st::kSimulation)
    for (const std::size_t offset :
         {st::kLineState, st::kLineDownSince, st::kReopenAttempts, st::kRetries, st::kNaks,
          st::kBccErrors, st::kLateReactionsDropped, st::kOwnTelegramsAnswered})
      set(s, offset, st::kUnused);
  // The wall clock is the end of a since-start interval, while an interval between two looks comes
  // from the taken times, which a test moves itself.
  s.wall = kStarted + 100;
  return s;
}

// The 64-bit microsecond count lies in two 32-bit words: 0x100000000 + 1 becomes low 1 and high 1.
void set_busy(Snapshot& s, std::uint64_t us) {
  set(s, st::kBusyUsLow, static_cast<std::uint32_t>(us));
  set(s, st::kBusyUsHigh, static_cast<std::uint32_t>(us >> 32));
}

// ---- rates ------------------------------------------------------------------------

TEST(StatusRates, OverARefreshAndSinceTheStart) {
  // The fetch counter is counted as stepping from 0xFFFFFFFE straight to 0, so reaching 5 takes 1
  // + 5 = 6 fetches. A plain 32-bit subtraction would give 7, and the expected rate of 5.0 jobs/s
  // would come out as 5.5.
  Snapshot earlier = look(st::kSerial);
  set(earlier, st::kFetchesDone, 0xFFFFFFFEu);  // wraps to 0 and on
  set(earlier, st::kWritesDone, 10);
  set(earlier, st::kFailedLineTimeout, 3);
  // One second later the sum is 0x1000F4140: the low word has fallen to 0x000F4140 and the high
  // word has become 1. A difference taken from the low words alone would be wrong.
  set_busy(earlier, 0xFFFFFF00u);  // the busy time crosses into its high word
  // Starting from a copy keeps every counter not set below at a difference of 0, which is why the
  // controller failures come out as 0.0.
  Snapshot later = earlier;
  later.taken = earlier.taken + std::chrono::seconds(2);
  set(later, st::kFetchesDone, 5);  // 6 more
  set(later, st::kWritesDone, 12);  // 2 more
  set(later, st::kPollReadsDone, 2);
  set(later, st::kFailedRefused, 4);
  set(later, st::kFailedLineTimeout, 5);     // 2 more, which went to the controller too
  set_busy(later, 0xFFFFFF00ull + 1000000);  // 1 s of 2

  std::string why;
  const std::optional<Rates> r = rk512::tool::rates_between(later, &earlier, &why);
  ASSERT_TRUE(r) << why;
  EXPECT_FALSE(r->since_start);
  EXPECT_DOUBLE_EQ(r->seconds, 2.0);
  // 6 fetches, 2 writes and 2 poll reads make 10 jobs in 2 s; failed jobs are not among them.
  EXPECT_DOUBLE_EQ(r->jobs_per_s, 5.0);  // 10 done
  EXPECT_DOUBLE_EQ(r->refused_per_s, 2.0);
  EXPECT_DOUBLE_EQ(r->line_timeout_per_s, 1.0);
  EXPECT_DOUBLE_EQ(r->controller_per_s, 0.0);
  ASSERT_TRUE(r->busy_share);
  EXPECT_DOUBLE_EQ(*r->busy_share, 0.5);
  ASSERT_TRUE(r->mean_job_us);
  // The divisor is the 10 done and the 2 line timeouts. Counting the 4 refusals as well would give
  // 62.5 ms instead of 83.333 ms.
  EXPECT_DOUBLE_EQ(*r->mean_job_us, 1000000.0 / 12);  // the refusals never reached it
  EXPECT_EQ(rk512::tool::rates_line(later, &earlier),
            "rates       over the last 2.0 s: jobs 5.0/s; failed/s refused 2.0, controller 0.0, "
            "line timeout 1.0, line error 0.0; line busy 50.0 %, mean job time 83.333 ms\n");

  // Since the start: from 0 at the start time, 100 s before the look.
  Snapshot once = look(st::kSimulation);
  set(once, st::kPollReadsDone, 400);
  set(once, st::kFailedController, 50);
  // 25 s busy out of 100 s is the 25.0 %. Spread over 400 done and 50 failed at the controller, it
  // gives the mean of 55.556 ms.
  set_busy(once, 25000000);
  // A null earlier look selects the since-start form, with zero counters at the start time as the
  // other end.
  const std::optional<Rates> since = rk512::tool::rates_between(once, nullptr, &why);
  ASSERT_TRUE(since) << why;
  EXPECT_TRUE(since->since_start);
  EXPECT_DOUBLE_EQ(since->jobs_per_s, 4.0);
  EXPECT_DOUBLE_EQ(since->controller_per_s, 0.5);
  // The busy share is named after what was busy: "controller" for a simulation, "line" for the
  // serial look above.
  EXPECT_EQ(rk512::tool::rates_line(once, nullptr),
            "rates       since the start: jobs 4.0/s; failed/s refused 0.0, controller 0.5, "
            "line timeout 0.0, line error 0.0; controller busy 25.0 %, mean job time 55.556 ms\n");
}

TEST(StatusRates, NothingToRateIsSaidSo) {
  struct Row {
    const char* name;
    Snapshot later, earlier;
    std::string line;
  };
  Snapshot base = look(st::kSerial);
  Snapshot restarted = base;
  // Time passes here too, so the changed start time is the one reason left for refusing a rate;
  // counters of two server runs cannot be subtracted.
  restarted.taken = base.taken + std::chrono::seconds(1);
  set(restarted, st::kStarted, kStarted + 50);
  // Both looks carry the same taken time, so the interval is 0 and there is nothing to divide by.
  Snapshot same_moment = base;
  Snapshot torn = base;
  torn.taken = base.taken + std::chrono::seconds(1);
  // The flag alone marks the set as torn; start time and interval would both allow a rate.
  torn.status_consistent = false;
  // A server before the busy time: the rates of the counters, no busy share.
  Snapshot old = base;
  set(old, st::kLayout, 1);
  // The 12345 must not surface: with layout 1 the line shows "-" for the busy share and the mean,
  // yet still rates the 3 writes.
  set_busy(old, 12345);  // whatever the words past layout 1 hold
  Snapshot old_later = old;
  old_later.taken = old.taken + std::chrono::seconds(1);
  set(old_later, st::kWritesDone, 3);
  const Row rows[] = {
      {"restarted", restarted, base,
       "rates       - (the server started again since the last refresh)\n"},
      {"no time between", same_moment, base, "rates       - (no time has passed)\n"},
      {"a torn set", torn, base, "rates       - (no whole set of counters)\n"},
      {"layout 1", old_later, old,
       "rates       over the last 1.0 s: jobs 3.0/s; failed/s refused 0.0, controller 0.0, line "
       "timeout 0.0, line error 0.0; line busy -, mean job time -\n"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(rk512::tool::rates_line(row.later, &row.earlier), row.line) << row.name;
}

// ---- the text view --------------------------------------------------------------------

TEST(StatusText, LastErrorBlockCausesAndTheCountsGrammar) {
  // The last error word packs the kind of job from bit 16 up, stat3964 in bits 8 to 15 and stat512
  // in the low byte. So 17 << 8 must be shown as "stat3964 17, stat512 0".
  Snapshot s = look(st::kSerial);
  set(s, st::kLineState, st::kLineDown);
  set(s, st::kLineDownSince, kStarted);
  set(s, st::kLastErrorTime, kStarted + 60);
  set(s, st::kLastError, st::kFailedPollRead << 16 | 17 << 8);
  rk512::tool::BlockInfo failed;
  failed.index = 3;
  failed.auftr_art = rk512::shm::kPoll;
  failed.dwtyp = 'D';
  failed.dbnr = 100;
  failed.dwanz = 1;
  failed.auftr_stat = -3;
  failed.stat3964 = 17;
  s.blocks.push_back(failed);
  // The cause text comes from the shared table, so the test pins where the cause appears and
  // leaves its wording free to change.
  const std::string line_down = rk512::causes::stat3964_cause(17);
  struct Row {
    std::uint32_t attempts;
    const char* shown;
  };
  // Only 1 takes the singular; 0 is a plural like 2.
  for (const Row& row : {Row{0, ", 0 reopen attempts\n"}, Row{1, ", 1 reopen attempt\n"},
                         Row{2, ", 2 reopen attempts\n"}}) {
    set(s, st::kReopenAttempts, row.attempts);
    const std::string text = rk512::tool::status_text(s, "/dev/ttyS0");
    EXPECT_NE(text.find("line        down since " + rk512::tool::time_text(kStarted) + row.shown),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nlast error  " + rk512::tool::time_text(kStarted + 60) +
                        ", poll read, stat3964 17, stat512 0: " + line_down + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("-3 Poll-Daten fehlerhaft    (*) 3964R : Daten- oder Protokoll-Fehler: " +
                        line_down + "\n"),
              std::string::npos)
        << text;
  }
  set(s, st::kLastErrorTime, 0);
  set(s, st::kLastError, 0);
  // An error time of 0 means that no error has happened yet.
  EXPECT_NE(rk512::tool::status_text(s, "k").find("\nlast error  none\n"), std::string::npos);
  set(s, st::kLayout, 1);
  // The words are still 0 here, but layout 1 does not have them, so the view must say "not
  // published" rather than claim "none".
  EXPECT_NE(
      rk512::tool::status_text(s, "k").find("\nlast error  - (not published by this server)\n"),
      std::string::npos);
}

// ---- the Prometheus text format -----------------------------------------------------

// The checker itself finds each kind of fault.
TEST(Prometheus, TheCheckerFindsEachRuleBroken) {
  const std::string good =
      "# HELP rk512_x_total X.\n# TYPE rk512_x_total counter\nrk512_x_total{line=\"l\"} 1\n";
  // The sample must pass first. If it had a fault of its own, the rows built from it would be
  // reported whatever they broke.
  ASSERT_EQ(prometheus_faults(good, "l"), "");
  // The last row gives its stray sample an extra label, so it is a new series and not a duplicate;
  // what it breaks is that a metric's samples stand together.
  const std::pair<const char*, std::string> bad[] = {
      {"no newline at the end", good.substr(0, good.size() - 1)},
      {"no HELP", "# TYPE rk512_x_total counter\nrk512_x_total{line=\"l\"} 1\n"},
      {"TYPE twice", good + "# TYPE rk512_x_total counter\n"},
      {"a counter without _total",
       "# HELP rk512_x X.\n# TYPE rk512_x counter\nrk512_x{line=\"l\"} 1\n"},
      {"a gauge with _total",
       "# HELP rk512_x_total X.\n# TYPE rk512_x_total gauge\nrk512_x_total{line=\"l\"} 1\n"},
      {"milliseconds",
       "# HELP rk512_wait_ms X.\n# TYPE rk512_wait_ms gauge\nrk512_wait_ms{line=\"l\"} 1\n"},
      {"no line label", "# HELP rk512_x_total X.\n# TYPE rk512_x_total counter\nrk512_x_total 1\n"},
      {"a bad escape",
       "# HELP rk512_x_total X.\n# TYPE rk512_x_total counter\n"
       "rk512_x_total{line=\"l\\t\"} 1\n"},
      {"a value that is no number",
       "# HELP rk512_x_total X.\n# TYPE rk512_x_total counter\nrk512_x_total{line=\"l\"} one\n"},
      {"the same series twice", good + "rk512_x_total{line=\"l\"} 2\n"},
      {"samples apart", good + "# HELP rk512_y Y.\n# TYPE rk512_y gauge\nrk512_y{line=\"l\"} 1\n"
                               "rk512_x_total{line=\"l\",a=\"b\"} 1\n"},
  };
  // This shows that some fault is reported for each text, not which one.
  for (const auto& [name, text] : bad) EXPECT_NE(prometheus_faults(text, "l"), "") << name;
}

TEST(Prometheus, EveryFormOfTheViewKeepsTheRules) {
  Snapshot line_up = look(st::kSerial);
  set(line_up, st::kLineState, st::kLineUp);
  set(line_up, st::kFetchesDone, 12);
  set(line_up, st::kNaks, 3);
  // 2^32 + 1 microseconds: losing the high word would print 0.000001 s.
  set_busy(line_up, 0x100000000ull + 1);  // 4294.967297 s
  set(line_up, st::kLastErrorTime, kStarted + 5);
  set(line_up, st::kLastError, st::kFailedFetch << 16 | 0x14);
  set(line_up, st::kJitterMaxUs, 1500);
  Snapshot line_down = look(st::kTcp);
  set(line_down, st::kLineState, st::kLineDown);
  set(line_down, st::kLineDownSince, kStarted);
  Snapshot simulation = look(st::kSimulation);
  Snapshot old = look(st::kSerial);
  set(old, st::kLayout, 1);
  Snapshot gone;  // no segment
  // The counters are whole and readable here; the state alone turns rk512_up to 0 and holds them
  // back.
  Snapshot shutting_down = look(st::kSerial);
  shutting_down.state = ServerState::kShuttingDown;
  // The opposite case: the server is up, so rk512_up stays 1, but a torn set yields no counters.
  Snapshot torn = look(st::kSerial);
  torn.status_consistent = false;
  const std::string label = "/dev/tty\"odd\\\nname";  // every character that needs escaping
  struct Row {
    const char* name;
    // A reference, so the snapshots have to outlive the table.
    const Snapshot& look;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // The label as it must appear once escaped. The closing brace is left off so that a row can end
  // the label set or add further labels.
  const std::string l = "{line=\"/dev/tty\\\"odd\\\\\\nname\"";
  // Values are converted on the way out: 1500 us becomes 0.001500 s and version word 0x010203
  // becomes "1.2.3".
  const Row rows[] = {
      {"line up",
       line_up,
       {"rk512_up" + l + "} 1\n", "rk512_line_up" + l + "} 1\n",
        "rk512_jobs_done_total" + l + ",kind=\"fetch\"} 12\n",
        "rk512_line_naks_total" + l + "} 3\n",
        "rk512_controller_busy_seconds_total" + l + "} 4294.967297\n",
        "rk512_last_error_timestamp_seconds" + l + "} " + std::to_string(kStarted + 5) + "\n",
        "rk512_poll_jitter_max_seconds" + l + "} 0.001500\n",
        "rk512_server_info" + l + ",version=\"1.2.3\",controller=\"serial\"} 1\n",
        "# TYPE rk512_jobs_failed_total counter\n"},
       {"rk512_line_down_since"}},
      {"line down",
       line_down,
       {"rk512_line_up" + l + "} 0\n",
        "rk512_line_down_since_timestamp_seconds" + l + "} " + std::to_string(kStarted) + "\n",
        "controller=\"tcp\""},
       {}},
      {"simulation", simulation, {"controller=\"simulation\""}, {"rk512_line_"}},
      {"layout 1", old, {"rk512_jobs_done_total"}, {"busy", "last_error"}},
      {"no server", gone, {"rk512_up" + l + "} 0\n"}, {"rk512_jobs"}},
      {"shutting down", shutting_down, {"rk512_up" + l + "} 0\n"}, {"rk512_jobs"}},
      {"a torn set", torn, {"rk512_up" + l + "} 1\n"}, {"rk512_jobs"}},
  };
  for (const Row& row : rows) {
    const std::string text = rk512::tool::prometheus_text(row.look, label);
    // The checker gets the label unescaped, and runs on every form, even the ones with hardly any
    // metrics.
    EXPECT_EQ(prometheus_faults(text, label), "") << row.name << "\n" << text;
    for (const std::string& piece : row.has)
      EXPECT_NE(text.find(piece), std::string::npos) << row.name << ": " << piece << "\n" << text;
    // A plain substring search, so a HELP or TYPE line left behind without samples is caught too.
    for (const std::string& piece : row.lacks)
      EXPECT_EQ(text.find(piece), std::string::npos) << row.name << ": " << piece << "\n" << text;
  }
}

}  // namespace
