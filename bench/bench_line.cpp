// The line at the speed of the wire: the real server on a pseudo-terminal
// to rk512_plcsim --baud-pace at 9600 baud 8E1, which makes the
// pseudo-terminal take the time a real line takes. Each job's time is
// measured against the time its characters need on the wire, every one
// counted both ways at 11 bits: the STX/DLE handshakes, the headers with
// their DLEs doubled, DLE ETX BCC, the reactions and the continuations.
//
//   in the server: from the take-up of the request to the result written
//     (the server's --verbose log line), goal at most 1.05;
//   at the client: the started form followed by rkm_control at a 10 ms
//     wait, against the wire time rounded up to the next 10 ms, goal at
//     most 1.10; the blocking forms (which nap 100 ms) without a goal;
//   8 client processes fetching 10 words back to back: the share of wall
//     time the line carries characters, goal at least 0.95;
//   the server's CPU time per job;
//   host blocks (the server's --host-blocks): the controller's SEND of
//     1/10/64/256 words from its STX to the server's last reaction (the
//     simulator's own measure) against the wire time, goal at most 1.05; a
//     client fetch of a host block against the nap floor, goal at most 1.01;
//     the time from the controller's acknowledged SEND (its --host-log line)
//     to the return of a client that waited on the flag.
//   1, 8 and 32 clients polling the same 64 words at 1 s, started at random
//   moments, against a simulator whose words 0 and 63 count the reads:
//   line reads per second (goal 1 whatever the number of clients), the
//   line's busy share, and each data set checked whole (words 0 and 63
//   equal) and fresh (a higher count than the client's previous set);
//   8 clients each fetching its own 8-word piece of one 64-word range back
//   to back: line reads per second against fetches per second.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "host_data_set.h"
#include "plcsim_process.h"
#include "proc_cpu.h"

namespace {

using rk512::bench::Clock;
using rk512::bench::median;
using rk512::bench::ms_between;

constexpr int kBaud = 9600;
constexpr int kBitsPerCharacter = 11;  // 8E1
constexpr double kCharMs = 1000.0 * kBitsPerCharacter / kBaud;
constexpr std::size_t kWordsPerTelegram = 64;  // 128 bytes, both ways
constexpr int kBufsize = 4096;
constexpr int kTimeoutS = 30;
constexpr unsigned short kDb = 10;
constexpr int kShareClients = 8;
constexpr int kShareWords = 10;
constexpr double kShareWarmupS = 1.0;
constexpr double kShareWindowS = 5.0;

// ---- the characters of a job on the wire -------------------------------------------

// A block's payload on the wire after the handshake: each 0x10 doubled,
// then DLE ETX BCC.
std::size_t frame_chars(const std::vector<std::uint8_t>& payload) {
  return payload.size() +
         static_cast<std::size_t>(std::count(payload.begin(), payload.end(), 0x10)) + 3;
}

// One exchange: STX, DLE, the frame, DLE.
std::size_t block_chars(const std::vector<std::uint8_t>& payload) {
  return 3 + frame_chars(payload);
}

std::vector<std::uint8_t> word_bytes(const std::vector<std::uint16_t>& words, std::size_t first,
                                     std::size_t n) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = first; i < first + n; ++i) {
    b.push_back(static_cast<std::uint8_t>(words[i] >> 8));
    b.push_back(static_cast<std::uint8_t>(words[i] & 0xFF));
  }
  return b;
}

std::size_t job_chars(bool fetch, const std::vector<std::uint16_t>& words) {
  const std::size_t n = words.size();
  std::vector<std::uint8_t> header = {0x00,
                                      0x00,
                                      static_cast<std::uint8_t>(fetch ? 'E' : 'A'),
                                      'D',
                                      kDb,
                                      0x00,
                                      static_cast<std::uint8_t>(n >> 8),
                                      static_cast<std::uint8_t>(n & 0xFF),
                                      0xFF,
                                      0xFF};
  std::size_t chars = 0;
  for (std::size_t done = 0; done < n;) {
    const std::size_t k = std::min(kWordsPerTelegram, n - done);
    const bool first = done == 0;
    std::vector<std::uint8_t> command =
        first ? header
              : std::vector<std::uint8_t>{0xFF, 0x00, static_cast<std::uint8_t>(fetch ? 'E' : 'A'),
                                          'D'};
    std::vector<std::uint8_t> reaction = {static_cast<std::uint8_t>(first ? 0x00 : 0xFF), 0x00,
                                          0x00, 0x00};
    const std::vector<std::uint8_t> data = word_bytes(words, done, k);
    (fetch ? reaction : command)
        .insert((fetch ? reaction : command).end(), data.begin(), data.end());
    chars += block_chars(command) + block_chars(reaction);
    done += k;
  }
  return chars;
}

// ---- the server's side ---------------------------------------------------------------

// The durations the server logged ("block N: fetch delivered X ms after its
// take-up"), in order.
std::vector<double> server_durations(const std::string& log, const char* kind) {
  std::vector<double> ms;
  const std::string key = std::string(": ") + kind + " delivered ";
  for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
    ms.push_back(std::atof(log.c_str() + at + key.size()));
  return ms;
}

// CPU time of every thread of the process, in ms.
double cpu_ms_of(pid_t pid) {
  return static_cast<double>(rk512::bench::cpu_nanoseconds(pid)) / 1e6;
}

// The number before `what` on the simulator's counts line that starts with line.
long long number_before(const std::string& counts, const std::string& line, const char* what) {
  const std::size_t start = counts.find(line);
  const std::size_t at = counts.find(what, start);
  std::size_t digits = at;
  while (digits > 0 && counts[digits - 1] == ' ') --digits;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(counts[digits - 1]))) --digits;
  return std::atoll(counts.c_str() + digits);
}

// Characters the simulator has moved, both ways, from its counts.
long long line_chars(rk512::test::PlcsimProcess& plc) {
  const std::string counts = plc.counts();
  return number_before(counts, "received:", " bytes") + number_before(counts, "sent:", " bytes");
}

long long line_reads(rk512::test::PlcsimProcess& plc) {
  return number_before(plc.counts(), "received:", " FETCH");
}

// ---- the client's side ------------------------------------------------------------------

struct Timing {
  std::vector<double> started, blocking;
};

bool run_job(int job, bool fetch, bool started, std::vector<std::uint16_t>* words) {
  unsigned char s3964 = 0, s512 = 0, funktion = 0;
  const auto a = static_cast<unsigned char>(job);
  const int n = static_cast<int>(words->size());
  int rc = 0;
  if (!started) {
    rc = fetch
             ? rkm_fetch(0, a, words->data(), 'D', kDb, 0, n, 255, 15, 0, kTimeoutS, &s3964, &s512)
             : rkm_write(0, a, words->data(), 'D', kDb, 0, n, 255, 15, 0, kTimeoutS, &s3964, &s512);
    return rc == (fetch ? 0 : 2);
  }
  rc = fetch ? rkm_fetch_strt(0, a, words->data(), 'D', kDb, 0, n, 255, 15, 0, kTimeoutS, &s3964,
                              &s512)
             : rkm_write_strt(0, a, words->data(), 'D', kDb, 0, n, 255, 15, 0, kTimeoutS, &s3964,
                              &s512);
  if (rc != 0) return false;
  do {
    rc = rkm_control(0, a, &funktion, &s3964, &s512, 10);
  } while (rc == 0);
  return rc == (fetch ? 1 : 2);
}

void report(const char* what, std::size_t words, std::size_t chars,
            const std::vector<double>& server, const Timing& t) {
  const double wire = chars * kCharMs;
  const double wire10 = std::ceil(wire / 10.0) * 10.0;
  const double s = median(server), st = median(t.started), bl = median(t.blocking);
  std::printf(
      "%-5s %4zu words %4zu chars wire %7.1f ms | server %7.1f ms %.3f | "
      "started %7.1f ms %.3f (of %4.0f) | blocking %7.1f ms %.3f\n",
      what, words, chars, wire, s, s / wire, st, st / wire10, wire10, bl, bl / wire);
}

// ---- host blocks ------------------------------------------------------------------------

constexpr int kHostRounds = 8;
constexpr int kHostIntervalMs = 1500;  // all four SENDs of a round fit in it
constexpr unsigned char kFlagDb = 201;

// The mean done time of the simulator's job line "host SEND DB200 DW0 N words ...".
double host_done_ms(const std::string& counts, std::size_t words) {
  const std::string key = "host SEND DB200 DW0 " + std::to_string(words) + " word";
  const std::size_t line = counts.find(key);
  if (line == std::string::npos) return -1;
  const std::size_t at = counts.find("done in ", line);
  const std::size_t end = counts.find('\n', line);
  if (at == std::string::npos || at > end) return -1;
  return std::atof(counts.c_str() + at + 8);
}

// Wire characters of the controller's SEND of a data set, the mean over
// the data sets it sent (their DLEs differ).
double host_send_chars(std::size_t words, int sets) {
  double sum = 0;
  for (int seq = 1; seq <= sets; ++seq)
    sum += static_cast<double>(
        job_chars(false, rk512::plcsim::make_data_set(static_cast<std::uint16_t>(seq), words)));
  return sum / sets;
}

int host_blocks() {
  rk512::test::TempDir dir;
  std::vector<std::string> sim = {"--baud-pace", "--baud",     "9600",          "--parity",
                                  "E",           "--host-log", dir.file("acks")};
  for (const int n : {1, 10, 64, 256})
    sim.insert(sim.end(), {"--host-send", "DB200:DW0:" + std::to_string(n) + ":" +
                                              std::to_string(kHostIntervalMs)});
  rk512::test::PlcsimProcess plc(sim);
  if (!plc.ready()) {
    std::fprintf(stderr, "the simulator did not start:\n%s", plc.log().c_str());
    return 1;
  }
  rk512::test::ServerProcess::Options options;
  options.args = {"--host-blocks", "D200-201"};
  options.rc_extra = "PORT " + plc.link() + "\nBAUD 9600\nPARITY E\nCLIENTDEBUG 0\n";
  rk512::test::ServerProcess server(options);
  if (!rk512::bench::attach(server)) return 1;
  const int job = rk512m_open_auftr(0, kBufsize, kTimeoutS);
  if (job < 0) {
    std::fprintf(stderr, "opening a job gave %d\n", job);
    return 1;
  }
  const auto a = static_cast<unsigned char>(job);

  // A client's fetch of a host block, no flag, while the SENDs go on: it is
  // the server's memory, so it costs the nap and nothing of the line.
  std::vector<double> started, blocking;
  const auto end = Clock::now() + std::chrono::milliseconds(kHostRounds * kHostIntervalMs);
  std::vector<std::uint16_t> buffer(64);
  unsigned char s3964 = 0, s512 = 0, funktion = 0;
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    if (rkm_fetch_strt(0, a, buffer.data(), 'D', 200, 0, 64, 255, 15, 0, kTimeoutS, &s3964,
                       &s512) != 0)
      return 1;
    int rc = 0;
    do {
      rc = rkm_control(0, a, &funktion, &s3964, &s512, 10);
    } while (rc == 0);
    if (rc != 1) return 1;
    started.push_back(ms_between(t0, Clock::now()));
    t0 = Clock::now();
    if (rkm_fetch(0, a, buffer.data(), 'D', 200, 0, 64, 255, 15, 0, kTimeoutS, &s3964, &s512) != 0)
      return 1;
    blocking.push_back(ms_between(t0, Clock::now()));
  }
  std::printf(
      "client fetch of 64 words of a host block: started + rkm_control 10 ms %.2f ms "
      "%.3f of 10 ms, blocking %.2f ms %.3f of 100 ms (goal at most 1.01)\n",
      median(started), median(started) / 10.0, median(blocking), median(blocking) / 100.0);

  const std::string counts = plc.counts();
  for (const std::size_t n : {std::size_t{1}, std::size_t{10}, std::size_t{64}, std::size_t{256}}) {
    const double ms = host_done_ms(counts, n);
    const double wire = host_send_chars(n, kHostRounds) * kCharMs;
    std::printf(
        "controller SEND %4zu words to a host block: wire %7.1f ms | STX to the last "
        "reaction %7.1f ms %.3f (goal at most 1.05)\n",
        n, wire, ms, ms / wire);
  }
  rk512m_close_shm(0, kTimeoutS);
  return 0;
}

// A client waiting on the flag of DB201 while the controller SENDs to it:
// from the line in the simulator's --host-log (written when the host's 0x00
// came) to the client's return, both on this machine's monotonic clock.
int flag_wait() {
  rk512::test::TempDir dir;
  const std::string acks = dir.file("acks");
  rk512::test::PlcsimProcess plc({"--baud-pace", "--baud", "9600", "--parity", "E", "--host-log",
                                  acks, "--host-send", "DB201:DW0:10:300:201.0"});
  if (!plc.ready()) return 1;
  rk512::test::ServerProcess::Options options;
  options.args = {"--host-blocks", "D201"};
  options.rc_extra = "PORT " + plc.link() + "\nBAUD 9600\nPARITY E\nCLIENTDEBUG 0\n";
  rk512::test::ServerProcess server(options);
  if (!rk512::bench::attach(server)) return 1;
  const int job = rk512m_open_auftr(0, kBufsize, kTimeoutS);
  if (job < 0) return 1;
  // The log's lines as they come, each with the time it was seen.
  std::vector<std::pair<unsigned, Clock::time_point>> acked;
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    std::ifstream in;
    std::string pending;
    while (!stop) {
      if (!in.is_open()) in.open(acks);
      char c = 0;
      while (in.is_open() && in.get(c)) {
        if (c != '\n') {
          pending += c;
          continue;
        }
        char area = 0;
        int db = 0, dw = 0, n = 0;
        unsigned seq = 0;
        if (std::sscanf(pending.c_str(), "%c %d %d %d %u", &area, &db, &dw, &n, &seq) == 5)
          acked.emplace_back(seq, Clock::now());
        pending.clear();
      }
      if (in.is_open()) in.clear();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::pair<unsigned, Clock::time_point>> returned;
  std::vector<std::uint16_t> buffer(10);
  unsigned char s3964 = 0, s512 = 0;
  for (int i = 0; i < 20; ++i) {
    if (rkm_fetch(0, static_cast<unsigned char>(job), buffer.data(), 'D', kFlagDb, 0, 10, 201, 0, 0,
                  kTimeoutS, &s3964, &s512) != 0)
      break;
    returned.emplace_back(buffer[0], Clock::now());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  watch.join();
  std::vector<double> ms;
  for (const auto& [seq, back] : returned)
    for (const auto& [acked_seq, at] : acked)
      if (acked_seq == seq) ms.push_back(ms_between(at, back));
  if (ms.empty()) {
    std::fprintf(stderr, "no flag-waiting fetch matched an acknowledged SEND\n");
    return 1;
  }
  std::printf(
      "controller SEND acknowledged to a flag-waiting client's return: median %.2f ms, "
      "max %.2f ms (%zu data sets; negative: the client was back first)\n",
      median(ms), *std::max_element(ms.begin(), ms.end()), ms.size());
  rk512m_close_shm(0, kTimeoutS);
  return 0;
}

// A simulator whose words 0 and 63 of DB 10 count the reads, and a server
// with the default merge settings on it.
struct CountingLine {
  rk512::test::PlcsimProcess plc{{"--baud-pace", "--baud", "9600", "--parity", "E", "--count-reads",
                                  "DB10:DW0", "--count-reads", "DB10:DW63"}};
  std::unique_ptr<rk512::test::ServerProcess> server;
  bool start() {
    if (!plc.ready()) return false;
    rk512::test::ServerProcess::Options options;
    options.args = {};  // on the line
    options.rc_extra = "PORT " + plc.link() + "\nBAUD 9600\nPARITY E\nCLIENTDEBUG 0\n";
    server = std::make_unique<rk512::test::ServerProcess>(options);
    return server->ready();
  }
};

// Counters shared with the client processes.
struct Shared {
  std::atomic<long> sets{0}, torn{0}, stale{0}, fetches{0};
};

Shared* map_shared() {
  void* p =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) Shared;
}

constexpr double kPollWarmupS = 2.0;
constexpr double kPollWindowS = 10.0;

// 1 when a client failed or a set was torn or stale.
int pollers(int n) {
  CountingLine line;
  Shared* shared = map_shared();
  if (!line.start() || shared == nullptr) {
    std::fprintf(stderr, "pollers: no simulator or server\n");
    return 1;
  }
  std::vector<pid_t> clients;
  const auto end = Clock::now() + std::chrono::duration<double>(kPollWarmupS + kPollWindowS + 1.0);
  for (int c = 0; c < n; ++c) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      std::mt19937 random(static_cast<unsigned>(getpid()));
      rk512::test::sleep_ms(static_cast<int>(random() % 1000));
      if (rk512m_open_shm(0, line.server->rc_file().c_str(), kTimeoutS) != 0) _exit(1);
      const int j = rk512m_open_auftr(0, 256, kTimeoutS);
      if (j < 0) _exit(1);
      const auto a = static_cast<unsigned char>(j);
      std::vector<std::uint16_t> buffer(64);
      unsigned char s3964 = 0, s512 = 0, funktion = 0;
      if (rkm_poll(0, a, buffer.data(), 'D', kDb, 0, 64, 255, 15, 0, kTimeoutS, &s3964, &s512,
                   1000) != 0)
        _exit(1);
      long last = -1;
      while (Clock::now() < end) {
        const int rc = rkm_control(0, a, &funktion, &s3964, &s512, 10);
        if (rc == 0) continue;
        if (rc != 3) _exit(1);
        ++shared->sets;
        if (buffer[0] != buffer[63]) ++shared->torn;
        if (static_cast<long>(buffer[0]) <= last) ++shared->stale;
        last = buffer[0];
      }
      rk512m_close_shm(0, kTimeoutS);
      _exit(0);
    }
    clients.push_back(pid);
  }
  rk512::test::sleep_ms(static_cast<int>(kPollWarmupS * 1000));
  const long long chars_before = line_chars(line.plc), reads_before = line_reads(line.plc);
  const long sets_before = shared->sets.load();
  const auto t0 = Clock::now();
  rk512::test::sleep_ms(static_cast<int>(kPollWindowS * 1000));
  const long long chars = line_chars(line.plc) - chars_before;
  const long long reads = line_reads(line.plc) - reads_before;
  const long sets = shared->sets.load() - sets_before;
  const double s = ms_between(t0, Clock::now()) / 1000.0;
  int failed = 0;
  for (const pid_t pid : clients) failed += rk512::test::wait_child(pid, 60000) != 0;
  std::printf(
      "%2d clients polling 64 words at 1 s: %.2f line reads/s (goal 1), line busy %.3f, "
      "%.2f data sets/s; %ld torn, %ld stale%s\n",
      n, reads / s, chars * kCharMs / (s * 1000), sets / s, shared->torn.load(),
      shared->stale.load(), failed ? "; a client failed" : "");
  return failed || shared->torn.load() || shared->stale.load() ? 1 : 0;
}

int piece_fetchers() {
  CountingLine line;
  Shared* shared = map_shared();
  if (!line.start() || shared == nullptr) return 1;
  std::vector<pid_t> clients;
  const auto end =
      Clock::now() + std::chrono::duration<double>(kShareWarmupS + kShareWindowS + 1.0);
  for (int c = 0; c < kShareClients; ++c) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      if (rk512m_open_shm(0, line.server->rc_file().c_str(), kTimeoutS) != 0) _exit(1);
      const int j = rk512m_open_auftr(0, 256, kTimeoutS);
      if (j < 0) _exit(1);
      const auto a = static_cast<unsigned char>(j);
      std::vector<std::uint16_t> buffer(8);
      unsigned char s3964 = 0, s512 = 0, funktion = 0;
      while (Clock::now() < end) {
        if (rkm_fetch_strt(0, a, buffer.data(), 'D', kDb, 8 * c, 8, 255, 15, 0, kTimeoutS, &s3964,
                           &s512) != 0)
          _exit(1);
        int rc = 0;
        do {
          rc = rkm_control(0, a, &funktion, &s3964, &s512, 10);
        } while (rc == 0);
        if (rc != 1) _exit(1);
        ++shared->fetches;
      }
      rk512m_close_shm(0, kTimeoutS);
      _exit(0);
    }
    clients.push_back(pid);
  }
  rk512::test::sleep_ms(static_cast<int>(kShareWarmupS * 1000));
  const long long reads_before = line_reads(line.plc), chars_before = line_chars(line.plc);
  const long fetches_before = shared->fetches.load();
  const auto t0 = Clock::now();
  rk512::test::sleep_ms(static_cast<int>(kShareWindowS * 1000));
  const long long reads = line_reads(line.plc) - reads_before;
  const long long chars = line_chars(line.plc) - chars_before;
  const long fetches = shared->fetches.load() - fetches_before;
  const double s = ms_between(t0, Clock::now()) / 1000.0;
  int failed = 0;
  for (const pid_t pid : clients) failed += rk512::test::wait_child(pid, 60000) != 0;
  std::printf(
      "%d clients fetching their own 8 words of one 64-word range: %.2f line reads/s for "
      "%.2f fetches/s (%.2f fetches a read), line busy %.3f%s\n",
      kShareClients, reads / s, fetches / s, reads ? double(fetches) / reads : 0.0,
      chars * kCharMs / (s * 1000), failed ? "; a client failed" : "");
  return failed ? 1 : 0;
}

}  // namespace

int main() {
  rk512::test::PlcsimProcess plc({"--baud-pace", "--baud", "9600", "--parity", "E"});
  if (!plc.ready()) {
    std::fprintf(stderr, "the simulator did not start:\n%s", plc.log().c_str());
    return 1;
  }
  rk512::test::ServerProcess::Options options;
  options.args = {"--verbose"};
  options.rc_extra = "PORT " + plc.link() + "\nBAUD 9600\nPARITY E\nCLIENTDEBUG 0\n";
  rk512::test::ServerProcess server(options);
  if (!rk512::bench::attach(server)) return 1;
  const int job = rk512m_open_auftr(0, kBufsize, kTimeoutS);
  if (job < 0) {
    std::fprintf(stderr, "opening a job gave %d\n", job);
    return 1;
  }

  std::printf(
      "jobs over a pseudo-terminal paced at %d baud, %d bits a character (%.4f ms);\n"
      "ratios: server to the wire time (goal at most 1.05), started + rkm_control 10 ms\n"
      "to the wire time rounded up to 10 ms (goal at most 1.10), blocking to the wire\n"
      "time (no goal: the blocking forms nap 100 ms)\n",
      kBaud, kBitsPerCharacter, kCharMs);
  int jobs = 0;
  const double cpu_start = cpu_ms_of(server.pid());
  const auto jobs_start = Clock::now();
  for (const std::size_t words :
       {std::size_t{1}, std::size_t{10}, std::size_t{64}, std::size_t{256}}) {
    const int runs = words >= 256 ? 7 : 15;
    std::vector<std::uint16_t> data(words);
    for (std::size_t i = 0; i < words; ++i)
      data[i] = static_cast<std::uint16_t>(0x0101 * (i % 200 + 1));
    for (const bool fetch : {true, false}) {
      const char* kind = fetch ? "fetch" : "write";
      const std::size_t logged_before = server_durations(server.log(), kind).size();
      Timing t;
      for (const bool started : {true, false}) {
        for (int r = 0; r < runs; ++r) {
          std::vector<std::uint16_t> buffer = data;
          const auto t0 = Clock::now();
          if (!run_job(job, fetch, started, &buffer)) {
            std::fprintf(stderr, "%s of %zu words failed\n", kind, words);
            return 1;
          }
          (started ? t.started : t.blocking).push_back(ms_between(t0, Clock::now()));
          ++jobs;
        }
      }
      // The server writes its log from a thread of its own, a little later.
      std::vector<double> logged;
      rk512::test::wait_until(
          [&] {
            logged = server_durations(server.log(), kind);
            return logged.size() >= logged_before + 2 * static_cast<std::size_t>(runs);
          },
          5000);
      logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(logged_before));
      if (logged.empty()) {
        std::fprintf(stderr, "the server logged no durations\n");
        return 1;
      }
      report(kind, words, job_chars(fetch, data), logged, t);
    }
  }
  const double cpu = cpu_ms_of(server.pid()) - cpu_start;
  const double jobs_wall = ms_between(jobs_start, Clock::now());
  rk512m_close_shm(0, kTimeoutS);

  // The line shared: 8 clients fetching back to back.
  std::vector<pid_t> clients;
  for (int c = 0; c < kShareClients; ++c) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      if (rk512m_open_shm(0, server.rc_file().c_str(), kTimeoutS) != 0) _exit(1);
      const int j = rk512m_open_auftr(0, kBufsize, kTimeoutS);
      if (j < 0) _exit(1);
      std::vector<std::uint16_t> buffer(kShareWords);
      const auto end =
          Clock::now() + std::chrono::duration<double>(kShareWarmupS + kShareWindowS + 1.0);
      while (Clock::now() < end)
        if (!run_job(j, true, false, &buffer)) _exit(1);
      rk512m_close_shm(0, kTimeoutS);
      _exit(0);
    }
    clients.push_back(pid);
  }
  rk512::test::sleep_ms(static_cast<int>(kShareWarmupS * 1000));
  const long long chars_before = line_chars(plc);
  const auto t0 = Clock::now();
  rk512::test::sleep_ms(static_cast<int>(kShareWindowS * 1000));
  const long long chars_after = line_chars(plc);
  const double window_ms = ms_between(t0, Clock::now());
  int failed = 0;
  for (const pid_t pid : clients) failed += rk512::test::wait_child(pid, 60000) != 0;
  const double busy = (chars_after - chars_before) * kCharMs / window_ms;
  std::printf(
      "%d clients fetching %d words back to back: line busy %.3f of %.0f ms "
      "(goal at least 0.95)%s\n",
      kShareClients, kShareWords, busy, window_ms, failed ? "; a client failed" : "");
  std::printf("server CPU %.3f ms per job (%d jobs one after another, %.2f%% of their wall time)\n",
              cpu / jobs, jobs, 100.0 * cpu / jobs_wall);
  if (failed != 0) return 1;
  server.stop();
  plc.stop();
  for (const int n : {1, 8, 32}) failed += pollers(n);
  failed += piece_fetchers();
  std::printf("\nhost blocks, over the same line\n");
  if (host_blocks() != 0) {
    std::fprintf(stderr, "the host block measurements failed\n");
    return 1;
  }
  return flag_wait() != 0 || failed != 0 ? 1 : 0;
}
