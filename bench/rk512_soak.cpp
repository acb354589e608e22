// rk512_soak: N client processes with M jobs each against one server, for a
// given time, every transfer form mixed, every word checked.
//
// Roles by job: half the jobs own a range of their own (a data block each)
// and read back every word they write, in a random fetch form; a quarter
// write whole data sets of at most 64 words (one telegram on the line) into
// shared ranges and fetch them again; a quarter poll the shared ranges.
// Every word a job writes is a function of the job, the write's sequence
// number and the word's address, so that a word of another job, of an older
// write or from another place never passes for the right one (and in a
// controller the soak started, a word of another job never passes even
// where the job's own last write failed); a shared set
// carries its writer and sequence number in its first two words, and a
// reader takes only whole sets that some write put there, never one older
// than a set of the same writer it has seen.
//
// It starts the server itself (--simulate, on a private key path), or
// attaches to a running one through its rc-file (--rc), or starts the
// controller simulator on a pseudo-terminal and the server on the line
// (--plcsim). Prints jobs done, jobs per second, latency percentiles per
// request kind, mismatches, errors by code and the CPU of server and
// clients.
//
// Against the simulator every write reported done is looked up in the
// simulator's record of the writes it answered with 0x00 (its --ack-log):
// one that is not there was never acknowledged by the controller. With
// --chaos the simulator injects faults at random (its --chaos), seeded with
// the soak's seed; jobs may fail then, but a job that reports success must
// still have exactly its own words, and a write reported done must still be
// in the record. The faults it injected are printed by kind.
//
// With --host-stream the simulator SENDs flagged data sets to the server's
// host block DB200 (its --host-send, with flag 200.0) while the clients do
// the mix, and one more client fetches DB200 with that flag in a loop: each
// data set must be whole (its check), its sequence number one above the
// last taken, and every data set the simulator saw acknowledged (its
// --host-log) must have been taken, except the last one that may still wait
// for the reader when the run ends. A blocking call's time is the call's;
// a started job's runs from the start call to the status query that saw it end (each process looks
// at its started jobs in turn and naps 10 ms when none moved); a poll's is the time between two
// data sets. Exit status 1 on any mismatch or a client that failed or hung; with --strict also on
// any error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ack_log.h"
#include "host_data_set.h"
#include "proc_cpu.h"
#include "rk512_client.h"
#include "rk512_shm_layout.h"
#include "server_segment.h"
#include "status_causes.h"

#ifndef RK512_SERVER_PATH
#define RK512_SERVER_PATH "rk512_server"
#endif
#ifndef RK512_PLCSIM_PATH
#define RK512_PLCSIM_PATH "rk512_plcsim"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// ---- settings -------------------------------------------------------------

struct Settings {
  int processes = 8;
  int jobs = 8;  // per process, at most 10 (a connection record's entries)
  double seconds = 20;
  int timeout_s = 10;
  bool timeout_given = false;
  std::uint64_t seed = 0;
  bool strict = false;
  std::string rc_file;  // attach to a running server
  std::string server = RK512_SERVER_PATH;
  std::vector<std::string> server_args;  // extra options for a server we start
  std::string plcsim;                    // start the simulator and the server on the line
  std::vector<std::string> plcsim_args;
  double chaos_percent = 0;           // --chaos: the simulator's faults at random
  std::string chaos_faults;           // its --chaos-faults
  int reaction_ms = 0;                // the server's --reaction-time; 0: its default
  std::vector<std::string> rc_lines;  // more lines for the rc-file we write
  int host_words = 0;                 // --host-stream: words per data set; 0: none
  int host_interval_ms = 0;
};

const char* const kUsage =
    "usage: rk512_soak [options]\n"
    "  --processes N     client processes (default 8)\n"
    "  --jobs M          jobs per process, 1..10 (default 8); N x M at most 64\n"
    "  --seconds S       how long (default 20)\n"
    "  --timeout S       timeout of every call in seconds (default 10)\n"
    "  --seed N          random seed (default: from the clock)\n"
    "  --strict          exit status 2 on any error as well\n"
    "  --rc FILE         attach to the running server of this rc-file\n"
    "  --server PATH     the server to start (default: the one built with this)\n"
    "  --server-arg ARG  one more option for the server we start (repeatable)\n"
    "  --plcsim PATH     start this controller simulator on a pseudo-terminal\n"
    "                    and the server on the line to it\n"
    "  --plcsim-arg ARG  one more option for the simulator (repeatable)\n"
    "  --chaos RATE      the simulator injects faults at random, each with the\n"
    "                    chance RATE % at each occurrence (its --chaos SEED:RATE,\n"
    "                    with the soak's seed) on a line paced at its baud rate\n"
    "                    (BAUD 115200 unless --rc-line gives one); implies\n"
    "                    --plcsim with the one built with this, and --timeout 60\n"
    "                    unless given\n"
    "  --chaos-faults LIST  the simulator's --chaos-faults: which faults, and a chance\n"
    "                    of their own, e.g. all,late=10,hangup=0\n"
    "  --reaction-time MS  the server's reaction time, also told to the simulator\n"
    "  --rc-line LINE    one more line for the rc-file of the server we start, e.g.\n"
    "                    \"QVZ 200\"; the simulator takes its line settings (repeatable)\n"
    "  --host-stream WORDS:INTERVAL_MS\n"
    "                    the simulator SENDs flagged data sets of WORDS words to the\n"
    "                    server's host block DB200 (kept in a --host-store) at the\n"
    "                    interval, and one more client takes each with the flag;\n"
    "                    implies --plcsim; N x M at most 63\n";

bool parse_settings(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "rk512_soak: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "--processes" && (v = value("--processes"))) {
      s->processes = std::atoi(v);
    } else if (a == "--jobs" && (v = value("--jobs"))) {
      s->jobs = std::atoi(v);
    } else if (a == "--seconds" && (v = value("--seconds"))) {
      s->seconds = std::atof(v);
    } else if (a == "--timeout" && (v = value("--timeout"))) {
      s->timeout_s = std::atoi(v);
      s->timeout_given = true;
    } else if (a == "--seed" && (v = value("--seed"))) {
      s->seed = std::strtoull(v, nullptr, 0);
    } else if (a == "--strict") {
      s->strict = true;
    } else if (a == "--rc" && (v = value("--rc"))) {
      s->rc_file = v;
    } else if (a == "--server" && (v = value("--server"))) {
      s->server = v;
    } else if (a == "--server-arg" && (v = value("--server-arg"))) {
      s->server_args.push_back(v);
    } else if (a == "--plcsim" && (v = value("--plcsim"))) {
      s->plcsim = v;
    } else if (a == "--plcsim-arg" && (v = value("--plcsim-arg"))) {
      s->plcsim_args.push_back(v);
    } else if (a == "--chaos" && (v = value("--chaos"))) {
      s->chaos_percent = std::atof(v);
      if (!(s->chaos_percent > 0 && s->chaos_percent <= 100)) {
        std::fprintf(stderr, "rk512_soak: --chaos takes a percentage above 0 up to 100\n");
        return false;
      }
    } else if (a == "--chaos-faults" && (v = value("--chaos-faults"))) {
      s->chaos_faults = v;
    } else if (a == "--reaction-time" && (v = value("--reaction-time"))) {
      s->reaction_ms = std::atoi(v);
      if (s->reaction_ms < 1) {
        std::fprintf(stderr, "rk512_soak: --reaction-time takes milliseconds\n");
        return false;
      }
    } else if (a == "--host-stream" && (v = value("--host-stream"))) {
      if (std::sscanf(v, "%d:%d", &s->host_words, &s->host_interval_ms) != 2 || s->host_words < 1 ||
          s->host_words > 2048 || s->host_interval_ms < 1) {
        std::fprintf(stderr, "rk512_soak: --host-stream takes WORDS:INTERVAL_MS\n");
        return false;
      }
    } else if (a == "--rc-line" && (v = value("--rc-line"))) {
      s->rc_lines.push_back(v);
    } else if (a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      if (v == nullptr && a.rfind("--", 0) == 0 && i < argc) return false;
      std::fprintf(stderr, "rk512_soak: unknown argument %s\n%s", a.c_str(), kUsage);
      return false;
    }
  }
  if (s->processes < 1 || s->jobs < 1 || s->jobs > 10 ||
      s->processes * s->jobs > rk512::shm::kBlockCount || s->seconds <= 0 || s->timeout_s < 1) {
    std::fprintf(stderr, "rk512_soak: need 1 <= jobs <= 10, processes x jobs <= 64, seconds > 0\n");
    return false;
  }
  if (!s->chaos_faults.empty() && s->chaos_percent <= 0) {
    std::fprintf(stderr, "rk512_soak: --chaos-faults needs --chaos\n");
    return false;
  }
  if (s->host_words > 0) {
    if (!s->rc_file.empty()) {
      std::fprintf(stderr, "rk512_soak: --host-stream starts the simulator: not with --rc\n");
      return false;
    }
    if (s->plcsim.empty()) s->plcsim = RK512_PLCSIM_PATH;
    if (s->processes * s->jobs >= rk512::shm::kBlockCount) {
      std::fprintf(stderr, "rk512_soak: --host-stream needs a job slot: N x M at most %d\n",
                   rk512::shm::kBlockCount - 1);
      return false;
    }
  }
  if (s->chaos_percent > 0) {
    if (s->plcsim.empty()) s->plcsim = RK512_PLCSIM_PATH;
    // Jobs wait behind others that meet faults: a call's timeout must not
    // end a job that the server still carries out.
    if (!s->timeout_given) s->timeout_s = 60;
  }
  if (!s->rc_file.empty() && !s->plcsim.empty()) {
    std::fprintf(stderr, "rk512_soak: --rc and --plcsim (or --chaos) exclude each other\n");
    return false;
  }
  if (!s->rc_file.empty() && (s->reaction_ms > 0 || !s->rc_lines.empty())) {
    std::fprintf(stderr, "rk512_soak: --reaction-time and --rc-line are for a server we start\n");
    return false;
  }
  return true;
}

// ---- what a client counts -------------------------------------------------

enum Kind : int {
  kFetch,
  kFetchPrio,
  kFetchStrt,
  kFetchPrioStrt,
  kWrite,
  kWritePrio,
  kWriteStrt,
  kWritePrioStrt,
  kPollSet,
  kOpen,
  kClose,
  kKindCount
};
const char* const kKindNames[kKindCount] = {
    "fetch",    "fetch_prio", "fetch_strt", "fetch_prio_strt",
    "write",    "write_prio", "write_strt", "write_prio_strt",
    "poll set", "open",       "close"};

constexpr bool is_fetch(Kind k) {
  return k <= kFetchPrioStrt;
}
constexpr bool is_started(Kind k) {
  return k == kFetchStrt || k == kFetchPrioStrt || k == kWriteStrt || k == kWritePrioStrt;
}

// The four forms of each, in the order of Kind.
using FetchForm = int (*)(int, unsigned char, std::uint16_t*, char, unsigned short, int, int,
                          unsigned char, unsigned char, unsigned char, int, unsigned char*,
                          unsigned char*);
using WriteForm = int (*)(int, unsigned char, const std::uint16_t*, char, unsigned short, int, int,
                          unsigned char, unsigned char, unsigned char, int, unsigned char*,
                          unsigned char*);
constexpr std::array<FetchForm, 4> kFetchForms = {rkm_fetch, rkm_fetch_prio, rkm_fetch_strt,
                                                  rkm_fetch_prio_strt};
constexpr std::array<WriteForm, 4> kWriteForms = {rkm_write, rkm_write_prio, rkm_write_strt,
                                                  rkm_write_prio_strt};

struct Tally {
  std::array<std::vector<std::uint32_t>, kKindCount> latency_us;  // one per job done
  std::map<std::string, long> errors;  // "code" or "code stat3964/stat512"
  long mismatches = 0;
  long words_checked = 0;
  long sets_checked = 0;
  long retired = 0;  // jobs given up after a timeout of their own
  // Every write reported done, to be found in the simulator's record.
  std::vector<rk512::plcsim::AckedWrite> writes_done;
};

// Files of a client's tally for the parent: text, one item a line.
void save_tally(const Tally& t, const std::string& path) {
  std::ofstream out(path, std::ios::trunc);
  out << "mismatches " << t.mismatches << "\nwords " << t.words_checked << "\nsets "
      << t.sets_checked << "\nretired " << t.retired << "\n";
  for (const auto& [code, n] : t.errors) out << "error " << n << " " << code << "\n";
  for (const auto& w : t.writes_done) out << "wrote " << rk512::plcsim::format_acked(w) << "\n";
  for (int k = 0; k < kKindCount; ++k) {
    out << "latency " << k << " " << t.latency_us[static_cast<std::size_t>(k)].size();
    for (std::uint32_t us : t.latency_us[static_cast<std::size_t>(k)]) out << " " << us;
    out << "\n";
  }
}

bool load_tally(const std::string& path, Tally* t) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  bool complete = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string what;
    f >> what;
    long n = 0;
    if (what == "mismatches") {
      f >> n;
      t->mismatches += n;
    } else if (what == "words") {
      f >> n;
      t->words_checked += n;
    } else if (what == "sets") {
      f >> n;
      t->sets_checked += n;
    } else if (what == "retired") {
      f >> n;
      t->retired += n;
    } else if (what == "wrote") {
      const std::optional<rk512::plcsim::AckedWrite> w =
          rk512::plcsim::parse_acked(line.substr(what.size() + 1));
      if (!w) return false;
      t->writes_done.push_back(*w);
    } else if (what == "error") {
      f >> n;
      std::string code;
      std::getline(f, code);
      t->errors[code.substr(code.find_first_not_of(' '))] += n;
    } else if (what == "latency") {
      int k = 0;
      f >> k >> n;
      if (k < 0 || k >= kKindCount) return false;
      auto& v = t->latency_us[static_cast<std::size_t>(k)];
      for (long i = 0; i < n; ++i) {
        std::uint32_t us = 0;
        f >> us;
        v.push_back(us);
      }
      complete = complete || k == kKindCount - 1;
    }
  }
  return complete;
}

// ---- data -----------------------------------------------------------------

// A word of a private range: the job in the top 6 bits, below them the
// write's sequence number and the word's address mixed so that another
// write or another place gives another value.
std::uint16_t own_word(int gid, std::uint32_t seq, int address) {
  const std::uint32_t low = (seq * 0x9Du) ^ (static_cast<std::uint32_t>(address) * 0x2Fu);
  return static_cast<std::uint16_t>((static_cast<unsigned>(gid) & 0x3F) << 10 | (low & 0x3FF));
}

// The shared ranges: at most 64 words each, so that one telegram carries a set.
constexpr int kSharedRanges = 8;
struct SharedRange {
  std::uint16_t dbnr;
  int dwnr;
  int dwanz;
};
SharedRange shared_range(int r) {
  return {static_cast<std::uint16_t>(50 + r / 4), (r % 4) * 64, 64 - (r * 11) % 48};
}

std::uint16_t mix16(std::uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185ull;
  x ^= x >> 27;
  x *= 0x81dadef4bc2dd44dull;
  x ^= x >> 33;
  return static_cast<std::uint16_t>(x);
}

// A shared set: 0x8000 | writer, the sequence number, then words that
// depend on both and on the place.
void shared_set(int gid, std::uint16_t seq, int range, std::uint16_t* out, int n) {
  out[0] = static_cast<std::uint16_t>(0x8000 | gid);
  out[1] = seq;
  for (int i = 2; i < n; ++i)
    out[i] = mix16((static_cast<std::uint64_t>(gid) << 40) ^ (std::uint64_t{seq} << 20) ^
                   (static_cast<std::uint64_t>(range) << 12) ^ static_cast<std::uint64_t>(i));
}

// ---- a client process -----------------------------------------------------

enum class Role { kOwn, kSharedWriter, kPoller };

Role role_of(int gid) {
  switch (gid % 4) {
    case 1:
      return Role::kSharedWriter;
    case 3:
      return Role::kPoller;
    default:
      return Role::kOwn;
  }
}

enum class State { kIdle, kStarted, kPolling };

struct Job {
  int gid = 0;
  Role role = Role::kOwn;
  int entry = -1;  // client job number, -1 while none is open
  State state = State::kIdle;
  std::vector<std::uint16_t> buffer;
  int max_words = 0;
  char dwtyp = 'D';
  std::uint16_t dbnr = 0;
  // Own range: what the controller holds, where known.
  std::vector<std::uint16_t> shadow;
  std::vector<bool> known;
  std::uint32_t seq = 0;
  // The transfer under way.
  Kind kind = kFetch;
  int dwnr = 0, dwanz = 0, range = 0;
  std::vector<std::uint16_t> sent;
  Clock::time_point t0;
  std::optional<std::pair<int, int>> verify;  // a range written, to be read back
  // Poll.
  int sets_left = 0;
  Clock::time_point last_set;
  std::uint16_t shared_seq = 0;
  // Shared sets this job has read, by range and writer: the newest sequence
  // number. The job reads in order, so it must never see an older one.
  std::array<std::map<int, std::uint16_t>, kSharedRanges> seen;
  // Given up after a timeout of its own: the server may still carry out its
  // last job, and nothing it does afterwards could be checked.
  bool retired = false;
};

class Client {
 public:
  Client(const Settings& s, int process, const std::string& rc)
      : s_(s),
        process_(process),
        rc_(rc),
        rng_(s.seed * 1000003u + static_cast<std::uint64_t>(process) * 7919u + 1) {}

  // ready_fd: one byte once every job is open; go_fd: its end starts the run.
  int run(const std::string& tally_path, int ready_fd, int go_fd) {
    const int opened = rk512m_open_shm(0, rc_.c_str(), s_.timeout_s);
    if (opened != 0) {
      std::fprintf(stderr, "process %d: rk512m_open_shm gave %d\n", process_, opened);
      return 3;
    }
    const int total = s_.processes * s_.jobs + (s_.host_words > 0 ? 1 : 0);
    const int bufsize = std::min(4096, (rk512::shm::kDataSize / total) & ~1);
    jobs_.resize(static_cast<std::size_t>(s_.jobs));
    for (int j = 0; j < s_.jobs; ++j) {
      Job& job = jobs_[static_cast<std::size_t>(j)];
      job.gid = process_ * s_.jobs + j;
      job.role = role_of(job.gid);
      job.max_words = bufsize / 2;
      job.buffer.assign(static_cast<std::size_t>(job.max_words), 0);
      job.dwtyp = job.gid & 4 ? 'X' : 'D';
      job.dbnr = static_cast<std::uint16_t>(100 + job.gid);
      job.shadow.assign(2048, 0);
      job.known.assign(2048, false);
      open(job, bufsize, s_.timeout_s + total / 2);
    }
    char byte = 1;
    if (write(ready_fd, &byte, 1) != 1 || read(go_fd, &byte, 1) != 0) return 3;
    ::close(ready_fd);
    ::close(go_fd);
    const Clock::time_point end =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(s_.seconds * 1000));
    while (Clock::now() < end) {
      bool progress = false;
      for (Job& job : jobs_) progress = step(job, bufsize, true) || progress;
      if (!progress) nap();
    }
    // Let what was started finish; give the polls up.
    const Clock::time_point bound = Clock::now() + std::chrono::seconds(s_.timeout_s + 5);
    for (;;) {
      bool pending = false;
      for (Job& job : jobs_) {
        if (job.state == State::kPolling) {
          close(job);
        } else if (job.state == State::kStarted) {
          step(job, bufsize, false);
          pending = pending || job.state == State::kStarted;
        }
      }
      if (!pending) break;
      if (Clock::now() > bound) {
        error("started job never ended");
        break;
      }
      nap();
    }
    for (Job& job : jobs_)
      if (job.entry >= 0) close(job);
    rk512m_close_shm(0, s_.timeout_s);
    save_tally(tally_, tally_path);
    return 0;
  }

 private:
  int rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  void nap() {
    unsigned char f = 0, a = 0, b = 0;
    rkm_control(0, 100, &f, &a, &b, 10);
  }
  static std::uint32_t us_since(Clock::time_point t0) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  }
  void error(const std::string& code) { ++tally_.errors[code]; }
  void error_code(int code, unsigned s3964, unsigned s512) {
    char text[64];
    if (code >= -3 && code <= -1)
      std::snprintf(text, sizeof text, "%d 3964R %u RK512 0x%02X", code, s3964, s512);
    else
      std::snprintf(text, sizeof text, "%d", code);
    error(text);
  }
  void mismatch(const Job& job, const char* what, char dwtyp, unsigned dbnr, int address,
                std::uint16_t expected, std::uint16_t got) {
    if (++tally_.mismatches <= 20)
      std::fprintf(stderr,
                   "MISMATCH process %d job %d (%s) %c%u word %d: expected 0x%04X, got 0x%04X\n",
                   process_, job.gid, what, dwtyp, dbnr, address, expected, got);
  }

  // What the block shows after a call that failed, for the report.
  void describe_block(const char* what, int result, int index) const {
    if (index < 0 || index >= rk512::shm::kBlockCount) return;
    const rk512::shm::BlockView b = rk512::shm::SegmentView(getserver(0)->shm_ptr).block(index);
    std::fprintf(stderr,
                 "process %d: %s gave %d; block %d: auftr_art %u auftr_stat %d server_lock %u "
                 "client_lock %u owner %d\n",
                 process_, what, result, index, b.auftr_art().load(), b.auftr_stat().load(),
                 b.server_lock().load(), b.client_lock().load(), b.owner_pid().load());
  }

  // At the start all clients open their jobs at once, one link exchange
  // after another: those get the time all of them may take.
  void open(Job& job, int bufsize, int timeout_s = 0) {
    const Clock::time_point t0 = Clock::now();
    const int entry = rk512m_open_auftr(0, bufsize, timeout_s > 0 ? timeout_s : s_.timeout_s);
    if (entry < 0) {
      error("open " + std::to_string(entry));
      job.entry = -1;
      return;
    }
    tally_.latency_us[kOpen].push_back(us_since(t0));
    job.entry = entry;
    job.state = State::kIdle;
  }

  void close(Job& job) {
    if (job.entry < 0) return;
    const Clock::time_point t0 = Clock::now();
    const int index = getserver(0)->auftr[job.entry].shm_auftr_nr;
    const int r = rk512m_close_auftr(0, job.entry, s_.timeout_s);
    if (r == 0) {
      tally_.latency_us[kClose].push_back(us_since(t0));
    } else {
      error("close " + std::to_string(r));
      describe_block("close", r, index);
    }
    job.entry = -1;
    job.state = State::kIdle;
  }

  void failed(Job& job, int bufsize, int code, unsigned s3964, unsigned s512) {
    error_code(code, s3964, s512);
    if (code == RK512_TIMEOUT)
      retire(job);
    else
      reset(job, bufsize);
  }

  void retire(Job& job) {
    ++tally_.retired;
    job.retired = true;
    close(job);
  }

  // After an error the entry may still have a job on the server: a fresh one.
  void reset(Job& job, int bufsize) {
    if (job.role == Role::kOwn) {
      for (int i = job.dwnr; i < job.dwnr + job.dwanz; ++i)
        job.known[static_cast<std::size_t>(i)] = false;
    }
    job.verify.reset();
    close(job);
    open(job, bufsize);
  }

  // One look at a job; true when something happened.
  bool step(Job& job, int bufsize, bool start_new) {
    if (job.retired) return false;
    if (job.entry < 0) {
      if (!start_new) return false;
      open(job, bufsize);
      return job.entry >= 0;
    }
    switch (job.state) {
      case State::kIdle:
        if (!start_new) return false;
        start(job, bufsize);
        return true;
      case State::kStarted:
        return follow(job, bufsize);
      case State::kPolling:
        return follow_poll(job, bufsize);
    }
    return false;
  }

  void start(Job& job, int bufsize) {
    if (job.role == Role::kPoller) {
      start_poll(job, bufsize);
      return;
    }
    bool write = false;
    if (job.role == Role::kOwn) {
      if (job.verify) {
        job.dwnr = job.verify->first;
        job.dwanz = job.verify->second;
        job.verify.reset();
      } else {
        write = rand(0, 9) < 7;
        job.dwnr = rand(0, 255);
        job.dwanz = rand(1, std::min(job.max_words, 2048 - job.dwnr));
        if (s_.chaos_percent > 0) {
          // A few lengths only, so that a reaction handed to the wrong job
          // often fits it and shows as wrong words rather than as an error.
          static constexpr int kLengths[] = {1, 16, 64, 130};
          do {
            job.dwanz = kLengths[rand(0, static_cast<int>(std::size(kLengths)) - 1)];
          } while (job.dwanz > job.max_words);
        }
      }
    } else {
      write = rand(0, 1) == 0;
      job.range = rand(0, kSharedRanges - 1);
      const SharedRange r = shared_range(job.range);
      job.dwnr = r.dwnr;
      job.dwanz = r.dwanz;
    }
    job.kind = static_cast<Kind>((write ? kWrite : kFetch) + rand(0, 3));
    const std::uint16_t dbnr = job.role == Role::kOwn ? job.dbnr : shared_range(job.range).dbnr;
    const char dwtyp = job.role == Role::kOwn ? job.dwtyp : 'D';
    if (write) {
      job.sent.resize(static_cast<std::size_t>(job.dwanz));
      if (job.role == Role::kOwn) {
        ++job.seq;
        for (int i = 0; i < job.dwanz; ++i)
          job.sent[static_cast<std::size_t>(i)] = own_word(job.gid, job.seq, job.dwnr + i);
      } else {
        shared_set(job.gid, ++job.shared_seq, job.range, job.sent.data(), job.dwanz);
      }
    } else {
      std::fill(job.buffer.begin(), job.buffer.end(), 0x5A5A);
    }
    unsigned char s3964 = 0, s512 = 0;
    const auto e = static_cast<unsigned char>(job.entry);
    job.t0 = Clock::now();
    const int t = s_.timeout_s;
    const auto form = static_cast<std::size_t>(job.kind - (is_fetch(job.kind) ? kFetch : kWrite));
    const int r = is_fetch(job.kind)
                      ? kFetchForms[form](0, e, job.buffer.data(), dwtyp, dbnr, job.dwnr, job.dwanz,
                                          255, 15, 0, t, &s3964, &s512)
                      : kWriteForms[form](0, e, job.sent.data(), dwtyp, dbnr, job.dwnr, job.dwanz,
                                          255, 15, 0, t, &s3964, &s512);
    if (is_started(job.kind)) {
      if (r != 0) {
        failed(job, bufsize, r, s3964, s512);
        return;
      }
      job.state = State::kStarted;
      return;
    }
    finish(job, bufsize, r == (is_fetch(job.kind) ? 0 : 2), r, s3964, s512);
  }

  bool follow(Job& job, int bufsize) {
    unsigned char f = 0, s3964 = 0, s512 = 0;
    const int r = rkm_control(0, static_cast<unsigned char>(job.entry), &f, &s3964, &s512, 0);
    if (r == 0) {
      // A started write has no timeout of its own: bound it here.
      if (us_since(job.t0) > static_cast<std::uint32_t>(s_.timeout_s + 5) * 1000000u) {
        error("started job never ended");
        retire(job);
        return true;
      }
      return false;
    }
    job.state = State::kIdle;
    finish(job, bufsize, r == (is_fetch(job.kind) ? 1 : 2), r, s3964, s512);
    return true;
  }

  void finish(Job& job, int bufsize, bool ok, int r, unsigned s3964, unsigned s512) {
    if (!ok) {
      failed(job, bufsize, r, s3964, s512);
      return;
    }
    tally_.latency_us[job.kind].push_back(us_since(job.t0));
    if (!is_fetch(job.kind)) {
      rk512::plcsim::AckedWrite w;
      w.area = job.role == Role::kOwn ? job.dwtyp : 'D';
      w.dbnr = job.role == Role::kOwn ? job.dbnr : shared_range(job.range).dbnr;
      w.dwnr = static_cast<std::uint32_t>(job.dwnr);
      w.count = static_cast<std::uint32_t>(job.dwanz);
      w.hash = rk512::plcsim::hash_words(job.sent);
      tally_.writes_done.push_back(w);
    }
    if (job.role == Role::kOwn) {
      if (is_fetch(job.kind)) {
        for (int i = 0; i < job.dwanz; ++i) {
          const auto a = static_cast<std::size_t>(job.dwnr + i);
          const std::uint16_t got = job.buffer[static_cast<std::size_t>(i)];
          if (!job.known[a]) {
            // Whatever a failed write left there, only this job ever
            // writes its range of a controller we started (all 0 at
            // first): a word of another job came from elsewhere.
            const auto mine = static_cast<std::uint16_t>((job.gid & 0x3F) << 10);
            if (s_.rc_file.empty() && got != 0 && (got & 0xFC00) != mine)
              mismatch(job, "a word of another job", job.dwtyp, job.dbnr, job.dwnr + i, mine, got);
            continue;
          }
          ++tally_.words_checked;
          if (got != job.shadow[a])
            mismatch(job, kKindNames[job.kind], job.dwtyp, job.dbnr, job.dwnr + i, job.shadow[a],
                     got);  // top 6 bits: the job that wrote it
        }
      } else {
        for (int i = 0; i < job.dwanz; ++i) {
          const auto a = static_cast<std::size_t>(job.dwnr + i);
          job.shadow[a] = job.sent[static_cast<std::size_t>(i)];
          job.known[a] = true;
        }
        job.verify = std::make_pair(job.dwnr, job.dwanz);
      }
    } else if (is_fetch(job.kind)) {
      check_set(job, job.range);
    }
  }

  // A whole set of one write, or the range untouched (all 0 at the start);
  // never older than a set of the same writer seen before.
  void check_set(Job& job, int range) {
    const SharedRange r = shared_range(range);
    const int n = r.dwanz;
    const std::uint16_t* got = job.buffer.data();
    ++tally_.sets_checked;
    if (std::all_of(got, got + n, [](std::uint16_t w) { return w == 0; })) return;
    const int writer = got[0] & 0x7FFF;
    std::vector<std::uint16_t> expected(static_cast<std::size_t>(n));
    if ((got[0] & 0x8000) == 0 || writer >= s_.processes * s_.jobs) {
      mismatch(job, "shared set, no writer", 'D', r.dbnr, r.dwnr, 0x8000, got[0]);
      return;
    }
    shared_set(writer, got[1], range, expected.data(), n);
    for (int i = 0; i < n; ++i) {
      if (got[i] != expected[static_cast<std::size_t>(i)]) {
        mismatch(job, "shared set, mixed", 'D', r.dbnr, r.dwnr + i,
                 expected[static_cast<std::size_t>(i)], got[i]);
        return;
      }
    }
    auto& seen = job.seen[static_cast<std::size_t>(range)][writer];
    if (static_cast<std::int16_t>(got[1] - seen) < 0)
      mismatch(job, "shared set older than one seen", 'D', r.dbnr, r.dwnr + 1, seen, got[1]);
    else
      seen = got[1];
  }

  void start_poll(Job& job, int bufsize) {
    job.range = rand(0, kSharedRanges - 1);
    const SharedRange r = shared_range(job.range);
    unsigned char s3964 = 0, s512 = 0;
    const int raster = rand(10, 60);
    std::fill(job.buffer.begin(), job.buffer.end(), 0x5A5A);
    const int rc =
        rkm_poll(0, static_cast<unsigned char>(job.entry), job.buffer.data(), 'D', r.dbnr, r.dwnr,
                 r.dwanz, 255, 15, 0, s_.timeout_s, &s3964, &s512, raster);
    if (rc != 0) {
      failed(job, bufsize, rc, s3964, s512);
      return;
    }
    job.state = State::kPolling;
    job.sets_left = rand(50, 200);
    job.last_set = Clock::now();
  }

  bool follow_poll(Job& job, int bufsize) {
    unsigned char f = 0, s3964 = 0, s512 = 0;
    const int r = rkm_control(0, static_cast<unsigned char>(job.entry), &f, &s3964, &s512, 0);
    if (r == 0) return false;
    if (r != 3) {
      error_code(r, s3964, s512);
      if (r != -3) reset(job, bufsize);
      return true;
    }
    tally_.latency_us[kPollSet].push_back(us_since(job.last_set));
    job.last_set = Clock::now();
    check_set(job, job.range);
    if (--job.sets_left <= 0) {
      // Give the poll up with its block and take a fresh one.
      close(job);
      open(job, bufsize);
    }
    return true;
  }

  const Settings& s_;
  int process_;
  std::string rc_;
  std::mt19937_64 rng_;
  std::vector<Job> jobs_;
  Tally tally_;
};

// ---- the parent ------------------------------------------------------------

// utime + stime of a process in seconds, or -1.
// ---- the reader of the host block ------------------------------------------

constexpr unsigned char kHostDb = 200;
constexpr unsigned char kHostFlagByte = 200;
constexpr unsigned char kHostFlagBit = 0;

// Fetches DB200 with its flag until the time is up: each fetch waits until
// the controller has delivered a data set, takes it and clears the flag.
// Writes "SEQ" for each whole data set taken, "torn SEQ" for one that is not,
// "error CODE/STAT3964/STAT512" for a failed fetch, then "end".
int read_host_stream(const Settings& s, const std::string& rc, const std::string& path,
                     int ready_fd, int go_fd) {
  std::ofstream out(path, std::ios::trunc);
  if (rk512m_open_shm(0, rc.c_str(), s.timeout_s) != 0) return 3;
  const int entry = rk512m_open_auftr(0, s.host_words * 2, s.timeout_s + 40);
  char byte = 1;
  if (write(ready_fd, &byte, 1) != 1 || read(go_fd, &byte, 1) != 0) return 3;
  ::close(ready_fd);
  ::close(go_fd);
  if (entry < 0) {
    out << "error open/" << entry << "\n";
    out << "end\n";
    return 3;
  }
  std::vector<std::uint16_t> words(static_cast<std::size_t>(s.host_words));
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(s.seconds * 1000));
  // Long enough for the next data set at its interval, with the line busy.
  const int wait_s = std::max(2, s.host_interval_ms / 1000 + 2);
  while (Clock::now() < end) {
    unsigned char st3964 = 0, st512 = 0;
    const int r = rkm_fetch(0, static_cast<unsigned char>(entry), words.data(), 'D', kHostDb, 0,
                            s.host_words, kHostFlagByte, kHostFlagBit, 0, wait_s, &st3964, &st512);
    if (r != 0) {
      out << "error " << r << "/" << int(st3964) << "/" << int(st512) << "\n";
      continue;
    }
    out << (rk512::plcsim::data_set_whole(words) ? "" : "torn ") << words[0] << "\n";
  }
  out << "end\n";
  out.close();
  rk512m_close_auftr(0, entry, s.timeout_s);
  rk512m_close_shm(0, s.timeout_s);
  return 0;
}

struct StreamCheck {
  long taken = 0, torn = 0, twice = 0, out_of_order = 0, lost = 0, acked = 0, fetch_errors = 0;
  bool complete = false;
};

// The reader's record against the simulator's: sequence numbers are 16 bits
// and start at 1, so a run shorter than 65535 data sets compares them as they are.
StreamCheck check_host_stream(const std::string& reader_path, const std::string& acks_path) {
  StreamCheck c;
  std::set<long> taken;
  long last = -1;
  std::ifstream in(reader_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "end") {
      c.complete = true;
      break;
    }
    if (line.rfind("error", 0) == 0) {
      ++c.fetch_errors;
      continue;
    }
    const bool torn = line.rfind("torn ", 0) == 0;
    const long seq = std::strtol(line.c_str() + (torn ? 5 : 0), nullptr, 10);
    if (torn) {
      ++c.torn;
      continue;
    }
    ++c.taken;
    if (!taken.insert(seq).second) ++c.twice;
    if (last >= 0 && seq <= last) ++c.out_of_order;
    last = std::max(last, seq);
  }
  std::ifstream acks(acks_path);
  long last_acked = -1;
  std::vector<long> acked;
  while (std::getline(acks, line)) {
    char area = 0;
    int db = 0, dw = 0, n = 0;
    long seq = 0;
    if (std::sscanf(line.c_str(), "%c %d %d %d %ld", &area, &db, &dw, &n, &seq) != 5) continue;
    acked.push_back(seq);
    last_acked = std::max(last_acked, seq);
  }
  c.acked = static_cast<long>(acked.size());
  // The last one acknowledged may still wait for the reader.
  for (const long seq : acked)
    if (!taken.count(seq) && seq != last_acked) ++c.lost;
  return c;
}

double cpu_seconds_of(pid_t pid) {
  const long ticks = rk512::bench::cpu_ticks(pid);
  return ticks < 0 ? -1 : static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A process we started: stopped by its pid on every way out.
struct Child {
  pid_t pid = -1;
  std::string name;

  // SIGTERM, then SIGKILL after the bound; the exit status or -1.
  int stop(int bound_ms = 5000) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) {
        pid = -1;
        return -1;
      }
      if (Clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Child() { stop(); }
};

// Starts argv with standard error (and standard output, when asked) on a
// pipe; returns the read end.
pid_t spawn(const std::vector<std::string>& args, int* stderr_read, bool with_stdout = false) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    if (with_stdout) dup2(fds[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *stderr_read = fds[0];
  return pid;
}

// Reads a child's output into log until done() holds after a read; false
// after the bound or at the output's end.
template <typename Done>
bool await_output(int fd, std::string* log, int bound_ms, Done done) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
  char buf[4096];
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    log->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Keeps a child's standard error flowing into a file while the soak runs.
std::thread drain(int fd, const std::string& path, const std::string& head) {
  return std::thread([fd, path, head] {
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0 && write(out, head.data(), head.size()) < 0) {
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      if (out >= 0 && write(out, buf, static_cast<std::size_t>(n)) < 0) break;
    }
    if (out >= 0) ::close(out);
    ::close(fd);
  });
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};
Percentiles percentiles(std::vector<std::uint32_t> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const std::size_t i =
        std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return v[i] / 1000.0;
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = v.back() / 1000.0;
  return p;
}

// The line status numbers among the errors, with what each means.
void print_line_causes(const std::map<std::string, long>& errors) {
  std::set<int> seen;
  for (const auto& [code, n] : errors) {
    int stat = 0;
    if (std::sscanf(code.c_str(), "%*d 3964R %d", &stat) == 1 && stat > 0) seen.insert(stat);
  }
  for (const int stat : seen) {
    const char* text = rk512::causes::stat3964_cause(static_cast<unsigned>(stat));
    std::printf("  3964R %-2d %s\n", stat, text != nullptr ? text : "");
  }
}

// The simulator's counts at its end: the faults it injected, by kind, and
// where the late answers of --chaos fell.
void print_simulator_faults(const std::string& log_path) {
  std::ifstream in(log_path);
  std::string faults, chaos;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("line: ", 0) == 0) faults = line;
    if (line.rfind("chaos: ", 0) == 0) chaos = line;
  }
  const std::size_t at = faults.find("faults:");
  if (at == std::string::npos) {
    std::printf("faults injected: the simulator did not say\n");
    return;
  }
  std::istringstream list(faults.substr(at + 7));
  std::printf("faults injected by the simulator\n");
  long total = 0;
  for (std::string item; std::getline(list, item, ',');) {
    std::istringstream f(item);
    std::string name;
    long n = 0;
    if (f >> name >> n) {
      std::printf("  %-16s %9ld\n", name.c_str(), n);
      total += n;
    }
  }
  if (total == 0)
    std::printf("  none\n");
  else
    std::printf("  %-16s %9ld\n", "all", total);
  if (!chaos.empty()) std::printf("%s\n", chaos.c_str());
}

// How many of the writes reported done the simulator's record holds; -1
// without a record.
long check_writes(const std::string& path,
                  const std::vector<rk512::plcsim::AckedWrite>& writes_done) {
  std::ifstream in(path);
  if (!in) return -1;
  std::set<rk512::plcsim::AckedWrite> acked;
  for (std::string line; std::getline(in, line);) {
    if (const auto w = rk512::plcsim::parse_acked(line)) acked.insert(*w);
  }
  long found = 0, told = 0;
  for (const rk512::plcsim::AckedWrite& w : writes_done) {
    if (acked.count(w) > 0) {
      ++found;
    } else if (++told <= 20) {
      std::fprintf(stderr, "NEVER ACKNOWLEDGED write %s reported done\n",
                   rk512::plcsim::format_acked(w).c_str());
    }
  }
  return found;
}

int read_server_pid(const std::string& rc) {
  if (rk512m_open_shm(0, rc.c_str(), 5) != 0) return -1;
  const rk512_cstruct* record = getserver(0);
  const int pid = rk512::server::record_server_pid(rk512::shm::SegmentView(record->shm_ptr)).load();
  rk512m_close_shm(0, 5);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse_settings(argc, argv, &s)) return 64;
  if (s.seed == 0)
    s.seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) & 0xFFFFFFFFu;
  signal(SIGPIPE, SIG_IGN);

  std::string dir_pattern = (std::filesystem::temp_directory_path() / "rk512soak.XXXXXX").string();
  if (mkdtemp(dir_pattern.data()) == nullptr) {
    std::perror("rk512_soak: mkdtemp");
    return 3;
  }
  const std::string dir = dir_pattern;
  struct Cleanup {
    std::string dir;
    bool keep = false;
    ~Cleanup() {
      if (!keep) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    }
  } cleanup{dir};

  Child server, plcsim;
  std::vector<std::thread> drains;
  std::string rc = s.rc_file;
  std::string mode = "the running server of " + rc;
  int server_pid = -1;
  int status = 0;

  if (rc.empty()) {
    const std::string key = dir + "/key";
    rc = dir + "/rk512.rc";
    std::ofstream(key).put('\n');
    std::string rc_text = "SHMNAME " + key + "\nCLIENTDEBUG 0\n";
    const bool baud_given =
        std::any_of(s.rc_lines.begin(), s.rc_lines.end(),
                    [](const std::string& l) { return l.rfind("BAUD", 0) == 0; });
    // A line in real time is slow: the fastest rate unless one is given.
    if (s.chaos_percent > 0 && !baud_given) rc_text += "BAUD 115200\n";
    for (const std::string& l : s.rc_lines) rc_text += l + "\n";
    std::vector<std::string> args = {s.server};
    if (s.reaction_ms > 0) args.push_back("--reaction-time=" + std::to_string(s.reaction_ms));
    if (!s.plcsim.empty()) {
      // The simulator makes the pseudo-terminal and links its name; the
      // server opens the line there. Both take the line settings from the
      // same rc-file (the simulator passes PORT and SHMNAME over).
      const std::string line = dir + "/line";
      rc_text += "PORT " + line + "\n";
      std::ofstream(rc) << rc_text;
      std::vector<std::string> sim_args = {s.plcsim, "--rc", rc, "--ack-log", dir + "/acks"};
      if (s.host_words > 0) {
        sim_args.insert(sim_args.end(), {"--host-send",
                                         "DB200:DW0:" + std::to_string(s.host_words) + ":" +
                                             std::to_string(s.host_interval_ms) + ":200.0",
                                         "--host-log", dir + "/host-acks"});
        args.insert(args.end(), {"--host-blocks", "D200", "--host-store", dir + "/host.store"});
      }
      if (s.chaos_percent > 0) {
        char chaos[64];
        std::snprintf(chaos, sizeof chaos, "%" PRIu64 ":%g", s.seed, s.chaos_percent);
        // At the baud rate: the server counts QVZ and ZVZ from when its
        // bytes would have left a real line, which a pseudo-terminal
        // outruns; the faults around those times need a line in real time.
        sim_args.insert(sim_args.end(), {"--chaos", chaos, "--baud-pace"});
        if (!s.chaos_faults.empty())
          sim_args.insert(sim_args.end(), {"--chaos-faults", s.chaos_faults});
      }
      if (s.reaction_ms > 0)
        sim_args.insert(sim_args.end(), {"--host-reaction-ms", std::to_string(s.reaction_ms)});
      sim_args.insert(sim_args.end(), s.plcsim_args.begin(), s.plcsim_args.end());
      sim_args.insert(sim_args.end(), {"--pty", line});
      int sim_out = -1;
      plcsim.pid = spawn(sim_args, &sim_out, true);
      plcsim.name = "rk512_plcsim";
      if (plcsim.pid < 0) {
        std::perror("rk512_soak: cannot start the simulator");
        return 3;
      }
      std::string head;
      if (!await_output(sim_out, &head, 10000, [&] { return std::filesystem::exists(line); })) {
        std::fprintf(stderr, "rk512_soak: the simulator made no line:\n%s", head.c_str());
        close(sim_out);
        return 3;
      }
      drains.push_back(drain(sim_out, dir + "/plcsim.log", head));
      mode = "the line to " + s.plcsim + " on a pseudo-terminal";
      if (s.chaos_percent > 0) {
        char text[64];
        std::snprintf(text, sizeof text, " with faults at random (%g %%)", s.chaos_percent);
        mode += text;
      }
    } else {
      args.push_back("--simulate");
      mode = "rk512_server --simulate";
      std::ofstream(rc) << rc_text;
    }
    args.insert(args.end(), s.server_args.begin(), s.server_args.end());
    args.insert(args.end(), {"--pidfile", dir + "/server.pid", rc});
    int server_err = -1;
    server.pid = spawn(args, &server_err);
    server.name = "rk512_server";
    if (server.pid < 0) {
      std::perror("rk512_soak: cannot start the server");
      return 3;
    }
    std::string head;
    if (!await_output(server_err, &head, 10000,
                      [&] { return head.find(" ready pid ") != std::string::npos; })) {
      std::fprintf(stderr, "rk512_soak: the server did not get ready:\n%s", head.c_str());
      close(server_err);
      return 3;
    }
    drains.push_back(drain(server_err, dir + "/server.log", head));
    server_pid = server.pid;
  } else {
    server_pid = read_server_pid(rc);
    if (server_pid <= 0) {
      std::fprintf(stderr, "rk512_soak: cannot attach the segment of %s\n", rc.c_str());
      return 3;
    }
  }

  std::printf("rk512_soak: %d processes x %d jobs, %.0f s, against %s, seed %" PRIu64 "\n",
              s.processes, s.jobs, s.seconds, mode.c_str(), s.seed);
  std::fflush(stdout);
  // The clients open their jobs first (one link exchange at a time), then
  // all start together: the run's time counts from there.
  int ready_pipe[2], go_pipe[2];
  if (pipe2(ready_pipe, O_CLOEXEC) != 0 || pipe2(go_pipe, O_CLOEXEC) != 0) {
    std::perror("rk512_soak: pipe");
    return 3;
  }
  std::vector<pid_t> clients;
  for (int p = 0; p < s.processes; ++p) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready_pipe[0]);
      close(go_pipe[1]);
      Client client(s, p, rc);
      _exit(client.run(dir + "/tally." + std::to_string(p), ready_pipe[1], go_pipe[0]));
    }
    if (pid < 0) {
      std::perror("rk512_soak: fork");
      break;
    }
    clients.push_back(pid);
  }
  pid_t reader = -1;
  if (s.host_words > 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    reader = fork();
    if (reader == 0) {
      close(ready_pipe[0]);
      close(go_pipe[1]);
      _exit(read_host_stream(s, rc, dir + "/host-taken", ready_pipe[1], go_pipe[0]));
    }
    if (reader > 0) clients.push_back(reader);
  }
  close(ready_pipe[1]);
  close(go_pipe[0]);
  std::string ready_bytes;
  const bool all_ready = await_output(ready_pipe[0], &ready_bytes, 2000 * rk512::shm::kBlockCount,
                                      [&] { return ready_bytes.size() >= clients.size(); });
  close(ready_pipe[0]);
  if (!all_ready) std::fprintf(stderr, "rk512_soak: not every client opened its jobs\n");
  const double server_cpu_start = cpu_seconds_of(server_pid);
  const Clock::time_point wall_start = Clock::now();
  close(go_pipe[1]);

  // Every client ends by itself after the time and the bound for its last
  // jobs; one that does not is a hang.
  const Clock::time_point bound = wall_start +
                                  std::chrono::milliseconds(static_cast<long>(s.seconds * 1000)) +
                                  std::chrono::seconds(3 * s.timeout_s + 30);
  int failed_clients = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    int st = 0;
    for (;;) {
      const pid_t r = waitpid(clients[i], &st, WNOHANG);
      if (r == clients[i]) break;
      if (Clock::now() > bound) {
        std::fprintf(stderr, "rk512_soak: client %zu hangs; killed\n", i);
        kill(clients[i], SIGKILL);
        waitpid(clients[i], &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      ++failed_clients;
      std::fprintf(stderr, "rk512_soak: client %zu ended with %s %d\n", i,
                   WIFEXITED(st) ? "status" : "signal",
                   WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st));
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  const double server_cpu = cpu_seconds_of(server_pid) - server_cpu_start;
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  const double client_cpu =
      static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
      static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;

  Tally total;
  for (int p = 0; p < s.processes && p < static_cast<int>(clients.size()); ++p)
    if (!load_tally(dir + "/tally." + std::to_string(p), &total)) ++failed_clients;

  long jobs_done = 0;
  for (int k = 0; k < kKindCount; ++k)
    if (k != kOpen && k != kClose)
      jobs_done += static_cast<long>(total.latency_us[static_cast<std::size_t>(k)].size());
  long errors = 0, jobs_failed = 0;
  for (const auto& [code, n] : total.errors) {
    errors += n;
    // Transfers (by their result code) and started jobs that never ended;
    // not the opening and closing of job slots.
    if (code[0] == '-' || code.rfind("started", 0) == 0) jobs_failed += n;
  }

  std::printf("jobs done %ld in %.1f s: %.1f jobs/s\n", jobs_done, wall, jobs_done / wall);
  std::printf("%-16s %9s %10s %10s %10s\n", "kind", "count", "p50 ms", "p99 ms", "max ms");
  for (int k = 0; k < kKindCount; ++k) {
    const auto& v = total.latency_us[static_cast<std::size_t>(k)];
    const Percentiles p = percentiles(v);
    std::printf("%-16s %9zu %10.2f %10.2f %10.2f\n", kKindNames[k], v.size(), p.p50, p.p99, p.max);
  }
  std::printf("words checked %ld, shared sets checked %ld\n", total.words_checked,
              total.sets_checked);
  std::printf("mismatches %ld\n", total.mismatches);
  std::printf("errors %ld (jobs failed %ld, by result code, line status and RK512 error)\n", errors,
              jobs_failed);
  for (const auto& [code, n] : total.errors) std::printf("  %-32s %ld\n", code.c_str(), n);
  print_line_causes(total.errors);
  if (total.retired > 0)
    std::printf("jobs given up after a timeout of their own: %ld\n", total.retired);
  if (server_cpu_start >= 0 && server_cpu >= 0)
    std::printf("server CPU %.2f s (%.2f %% of one core)\n", server_cpu, 100.0 * server_cpu / wall);
  std::printf("clients CPU %.2f s (%.2f %% of one core, all %zu together)\n", client_cpu,
              100.0 * client_cpu / wall, clients.size());

  if (server.pid > 0 && server.stop() != 0) {
    std::fprintf(stderr, "rk512_soak: the server did not end cleanly\n");
    ++failed_clients;
  }
  plcsim.stop();
  for (std::thread& t : drains) t.join();
  long unacknowledged = 0;
  if (!s.plcsim.empty()) {
    print_simulator_faults(dir + "/plcsim.log");
    const long found = check_writes(dir + "/acks", total.writes_done);
    if (found < 0) {
      std::fprintf(stderr, "rk512_soak: no record of the simulator's acknowledgements\n");
      ++failed_clients;
    } else {
      unacknowledged = static_cast<long>(total.writes_done.size()) - found;
      std::printf("writes reported done %zu, acknowledged by the controller %ld, never %ld\n",
                  total.writes_done.size(), found, unacknowledged);
    }
  }
  std::printf("wrong words %ld\n", total.mismatches + unacknowledged);
  long stream_faults = 0;
  if (s.host_words > 0) {
    const StreamCheck c = check_host_stream(dir + "/host-taken", dir + "/host-acks");
    std::printf(
        "host stream: %ld data sets acknowledged, %ld taken; lost %ld, twice %ld, "
        "out of order %ld, torn %ld; fetches failed %ld\n",
        c.acked, c.taken, c.lost, c.twice, c.out_of_order, c.torn, c.fetch_errors);
    stream_faults = c.lost + c.twice + c.out_of_order + c.torn + (c.complete ? 0 : 1);
    if (c.taken == 0) ++stream_faults;
  }
  if (total.mismatches > 0 || unacknowledged > 0 || failed_clients > 0 || jobs_done == 0 ||
      stream_faults > 0)
    status = 1;
  else if (s.strict && errors > 0)
    status = 2;
  std::printf("%s\n", status == 0 ? "soak passed" : "soak FAILED");
  std::fflush(stdout);
  if (status != 0) {
    cleanup.keep = true;
    std::fprintf(stderr, "rk512_soak: logs kept in %s\n", dir.c_str());
  }
  return status;
}
