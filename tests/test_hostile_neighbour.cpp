// A hostile neighbour in the segment: a process that holds blocks of its
// own and writes random values into the header's link fields (all but
// server_stat) and into every byte of its own blocks and buffers, while
// honest clients work. Every attached process is trusted with the blocks of
// others, so it leaves those alone; and it never writes the removal code,
// which would give its block up to be granted to another.
//
// The server must never crash, never hand a buffer to two owners, keep its
// own record and keep serving; the honest clients may see refusals and
// timeouts, but never a wrong word, and the library never writes past the
// caller's words (guard words around every buffer, checked after each call).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rk512_client.h"
#include "rk512_shm_layout.h"
#include "server_segment.h"
#include "test_support.h"
#include "transfer_helpers.h"

namespace {

using rk512::shm::SegmentView;
using rk512::test::Children;
using rk512::test::ServerProcess;
using rk512::test::wait_until;
using Clock = std::chrono::steady_clock;
namespace shm = rk512::shm;

constexpr int kAttackMs = 4000;
constexpr int kHonestClients = 3;
constexpr int kHonestJobs = 2;
constexpr int kGuardWords = 16;
constexpr std::uint16_t kGuard = 0xDEAD;
constexpr int kBufsize = 400;  // bytes: 200 words
constexpr int kTimeoutS = 1;

bool ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// ---- the honest side -------------------------------------------------------------

// A caller's words with guard words on both sides.
struct Guarded {
  std::vector<std::uint16_t> all;
  explicit Guarded(int words) : all(static_cast<std::size_t>(words + 2 * kGuardWords), kGuard) {}
  std::uint16_t* words() { return all.data() + kGuardWords; }
  std::uint16_t& operator[](int i) { return words()[i]; }
  bool guards_intact(int words_used) const {
    for (int i = 0; i < kGuardWords; ++i)
      if (all[static_cast<std::size_t>(i)] != kGuard ||
          all[static_cast<std::size_t>(kGuardWords + words_used + i)] != kGuard)
        return false;
    return true;
  }
};

// Writes and reads back its own data block with every form, checking each
// word it knows against what it wrote last. Any failure of a call ends the
// job (it may still run on the server): the entry is closed and opened
// afresh, and the range it touched counts as unknown until written again.
int honest(const std::string& rc, int process, int ready_fd, int stop_fd) {
  std::mt19937 rng(static_cast<unsigned>(process) * 7919u + 3u);
  if (rk512m_open_shm(0, rc.c_str(), 10) != 0) return 3;
  struct Job {
    int entry = -1;
    int dbnr = 0;
    std::vector<std::uint16_t> shadow = std::vector<std::uint16_t>(2048, 0);
    std::vector<bool> known = std::vector<bool>(2048, false);
    Guarded buffer{200};
    int cycles = 0;
  };
  std::vector<Job> jobs(kHonestJobs);
  int wrong = 0, guard_faults = 0, done = 0;
  std::map<int, int> refusals;
  for (int j = 0; j < kHonestJobs; ++j) {
    jobs[static_cast<std::size_t>(j)].dbnr = 60 + process * kHonestJobs + j;
    jobs[static_cast<std::size_t>(j)].entry = rk512m_open_auftr(0, kBufsize, 10);
    if (jobs[static_cast<std::size_t>(j)].entry < 0) return 4;
  }
  const char byte = 1;
  if (write(ready_fd, &byte, 1) != 1) return 5;
  close(ready_fd);
  std::uint32_t seq = 0;
  while (!ended(stop_fd)) {
    for (Job& job : jobs) {
      if (job.entry < 0) {
        job.entry = rk512m_open_auftr(0, kBufsize, kTimeoutS);
        if (job.entry < 0) ++refusals[job.entry];
        continue;
      }
      const int dwnr = std::uniform_int_distribution<int>(0, 255)(rng);
      const int dwanz = std::uniform_int_distribution<int>(1, 200)(rng);
      const int form = std::uniform_int_distribution<int>(0, 3)(rng);
      const bool write = std::uniform_int_distribution<int>(0, 1)(rng) == 0;
      const auto e = static_cast<unsigned char>(job.entry);
      const auto db = static_cast<unsigned short>(job.dbnr);
      unsigned char s1 = 0, s2 = 0, f = 0;
      int r = 0;
      bool ok = false;
      Guarded& b = job.buffer;
      std::fill(b.all.begin(), b.all.end(), kGuard);
      if (write) {
        ++seq;
        for (int i = 0; i < dwanz; ++i)
          b[i] = static_cast<std::uint16_t>((process << 13) ^ (seq * 0x9D) ^ ((dwnr + i) * 0x2F));
        if (form == 0)
          r = rkm_write(0, e, b.words(), 'D', db, dwnr, dwanz, 255, 15, 0, kTimeoutS, &s1, &s2);
        if (form == 1)
          r = rkm_write_prio(0, e, b.words(), 'D', db, dwnr, dwanz, 255, 15, 0, kTimeoutS, &s1,
                             &s2);
        if (form >= 2) {
          r = form == 2 ? rkm_write_strt(0, e, b.words(), 'D', db, dwnr, dwanz, 255, 15, 0,
                                         kTimeoutS, &s1, &s2)
                        : rkm_write_prio_strt(0, e, b.words(), 'D', db, dwnr, dwanz, 255, 15, 0,
                                              kTimeoutS, &s1, &s2);
          const Clock::time_point bound = Clock::now() + std::chrono::seconds(kTimeoutS + 1);
          while (r == 0 && Clock::now() < bound) r = rkm_control(0, e, &f, &s1, &s2, 10);
          if (r == 0) r = RK512_TIMEOUT;
        }
        ok = r == RK512_WRITE_DONE;
      } else {
        for (int i = 0; i < dwanz; ++i) b[i] = 0x5A5A;
        if (form == 0)
          r = rkm_fetch(0, e, b.words(), 'D', db, dwnr, dwanz, 255, 15, 0, kTimeoutS, &s1, &s2);
        if (form == 1)
          r = rkm_fetch_prio(0, e, b.words(), 'D', db, dwnr, dwanz, 255, 15, 0, kTimeoutS, &s1,
                             &s2);
        if (form >= 2) {
          r = form == 2 ? rkm_fetch_strt(0, e, b.words(), 'D', db, dwnr, dwanz, 255, 15, 0,
                                         kTimeoutS, &s1, &s2)
                        : rkm_fetch_prio_strt(0, e, b.words(), 'D', db, dwnr, dwanz, 255, 15, 0,
                                              kTimeoutS, &s1, &s2);
          const Clock::time_point bound = Clock::now() + std::chrono::seconds(kTimeoutS + 1);
          while (r == 0 && Clock::now() < bound) r = rkm_control(0, e, &f, &s1, &s2, 10);
          r = r == RK512_FETCH_DONE ? 0 : r == 0 ? RK512_TIMEOUT : r;
        }
        ok = r == 0;
      }
      if (!b.guards_intact(dwanz)) {
        ++guard_faults;
        std::fprintf(stderr, "honest %d: guard words overwritten (result %d)\n", process, r);
      }
      if (ok && ++job.cycles % 25 == 0) {
        // Now and then through the attacked link again.
        const int closed = rk512m_close_auftr(0, job.entry, kTimeoutS);
        if (closed != 0) ++refusals[closed];
        job.entry = -1;
      }
      if (ok) {
        ++done;
        for (int i = 0; i < dwanz; ++i) {
          const auto a = static_cast<std::size_t>(dwnr + i);
          if (write) {
            job.shadow[a] = b[i];
            job.known[a] = true;
          } else if (job.known[a] && job.shadow[a] != b[i]) {
            if (++wrong <= 5)
              std::fprintf(stderr, "honest %d: DB%d word %zu: expected 0x%04X, got 0x%04X\n",
                           process, job.dbnr, a, job.shadow[a], b[i]);
          }
        }
        continue;
      }
      ++refusals[r];
      if (write)
        for (int i = 0; i < dwanz; ++i) job.known[static_cast<std::size_t>(dwnr + i)] = false;
      rk512m_close_auftr(0, job.entry, kTimeoutS);
      job.entry = -1;
    }
  }
  std::fprintf(stderr, "honest %d: %d transfers done, refusals:", process, done);
  for (const auto& [code, n] : refusals) std::fprintf(stderr, " %d x%d", code, n);
  std::fprintf(stderr, "\n");
  rk512m_close_shm(0, kTimeoutS);
  return wrong == 0 && guard_faults == 0 && done > 0 ? 0 : 1;
}

// ---- the hostile side ------------------------------------------------------------

// Its own blocks, and their buffers as granted before it wrote anything.
struct Grant {
  int index;
  std::int32_t offset, size;
};

int hostile(const std::string& rc, const std::vector<pid_t>& honest_pids, int grants_fd,
            int stop_fd) {
  std::mt19937 rng(99);
  auto any = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  if (rk512m_open_shm(0, rc.c_str(), 10) != 0) return 3;
  rk512_cstruct* record = getserver(0);
  const SegmentView seg(record->shm_ptr);
  std::vector<Grant> grants;
  for (int i = 0; i < 3; ++i) {
    const int entry = rk512m_open_auftr(0, 256, 10);
    if (entry < 0) return 4;
    const int index = record->auftr[entry].shm_auftr_nr;
    grants.push_back(
        {index, seg.block(index).data_offset().load(), seg.block(index).data_size().load()});
  }
  if (write(grants_fd, grants.data(), grants.size() * sizeof(Grant)) < 0) return 5;
  close(grants_fd);

  // Values that matter to the fields: pids of the honest and of nobody,
  // request codes, block indexes, sizes at and past the limits.
  // Only pids of the test or of nobody: a block granted to another live
  // process (the trust boundary) would stay allocated after the test.
  const std::int32_t pids[] = {0,  getpid(),  honest_pids[0], honest_pids[1], honest_pids[2],
                               -1, 0x7FFFFFFF};
  // Never the removal (90): that would give the block up, and it could then
  // be another's.
  const std::uint8_t codes[] = {0, 1, 2, 3, 21, 22, 255, 4, 200, 91};
  const std::int32_t sizes[] = {
      0, 1, 2, 256, shm::kDataSize, shm::kDataSize + 2, -2, 0x7FFFFFFF, -0x7FFFFFFF - 1};
  auto pick_pid = [&] {
    // Above any pid_max (2^22) or negative: nobody.
    return any(0, 3) == 0 ? static_cast<std::int32_t>(any(0, 0xFFFFFFFF) | 0x01000000u)
                          : pids[any(0, 6)];
  };
  auto pick_size = [&] {
    return any(0, 2) == 0 ? static_cast<std::int32_t>(any(0, 0xFFFFFFFF)) : sizes[any(0, 8)];
  };
  // One buffer per entry for its own transfers, alive as long as a started
  // fetch may deliver into it.
  std::vector<Guarded> own_words(3, Guarded(64));
  while (!ended(stop_fd)) {
    switch (any(0, 9)) {
      case 0:
        seg.link_req_pid().store(pick_pid());
        break;
      case 1:
        seg.link_pid().store(pick_pid());
        break;
      case 2:
        seg.link_req().store(static_cast<std::uint8_t>(any(0, 3) == 0 ? any(0, 255) : any(0, 1)));
        break;
      case 3:
        seg.link_auftr_nr().store(static_cast<std::int8_t>(any(0, 1) ? any(0, 63) : any(0, 255)));
        break;
      case 4:
        seg.link_bufsize().store(pick_size());
        break;
      case 5:
        seg.link_timeout().store(pick_size());
        break;
      default: {
        const Grant& g = grants[any(0, 2)];
        const shm::BlockView b = seg.block(g.index);
        switch (any(0, 7)) {
          case 0:
            b.auftr_art().store(codes[any(0, 9)]);
            break;
          case 1:
            b.data_offset().store(any(0, 1) ? pick_size()
                                            : static_cast<std::int32_t>(any(0, shm::kDataSize)));
            break;
          case 2:
            b.data_size().store(pick_size());
            break;
          case 3:
            b.owner_pid().store(pick_pid());
            break;
          case 4:
            b.dwanz().store(pick_size());
            break;
          case 5: {  // any byte of the block, every field and the gaps between
            const std::uint32_t at = any(0, shm::kBlockSize - 1);
            std::uint8_t value = static_cast<std::uint8_t>(any(0, 255));
            if (at == shm::blk::kAuftrArt && value == shm::kRemove) value = shm::kIdle;
            shm::Field<std::uint8_t>(b.address() + at).store(value);
            break;
          }
          case 6:  // a request as a client posts it, with random fields
            b.dwtyp().store(any(0, 1) ? 'D' : static_cast<std::uint8_t>(any(0, 255)));
            b.dbnr().store(static_cast<std::uint16_t>(any(0, 0xFFFF)));
            b.dwnr().store(static_cast<std::int32_t>(any(0, 300)) - 20);
            b.dwanz().store(static_cast<std::int32_t>(any(0, 2100)) - 20);
            b.raster().store(static_cast<std::int32_t>(any(0, 100)) - 10);
            b.auftr_stat().store(0);
            b.auftr_art().store(codes[any(0, 5)]);
            break;
          case 7:  // its own buffer, as granted
            if (g.size > 0)
              shm::Field<std::uint8_t>(seg.data_area() + g.offset +
                                       any(0, static_cast<std::uint32_t>(g.size - 1)))
                  .store(static_cast<std::uint8_t>(any(0, 255)));
            break;
        }
      }
    }
    if (any(0, 15) == 0) usleep(any(0, 2000));  // now and then the server gets a pass in
    if (any(0, 300) == 0) {
      // Its own transfers on what it wrote: whatever the fields say, the
      // library copies within the segment and within the caller's words.
      const auto e = static_cast<unsigned char>(any(0, 2));
      Guarded& words = own_words[e];
      unsigned char s1 = 0, s2 = 0, f = 0;
      const int n = static_cast<int>(any(1, 64));
      switch (any(0, 3)) {
        case 0:
          rkm_fetch(0, e, words.words(), 'D', 70, 0, n, 255, 15, 0, 1, &s1, &s2);
          break;
        case 1:
          rkm_write(0, e, words.words(), 'D', 70, 0, n, 255, 15, 0, 1, &s1, &s2);
          break;
        case 2:
          rkm_fetch_strt(0, e, words.words(), 'D', 70, 0, n, 255, 15, 0, 1, &s1, &s2);
          rkm_control(0, e, &f, &s1, &s2, 10);
          break;
        case 3:
          rkm_control(0, e, &f, &s1, &s2, 0);
          break;
      }
      rkm_control(0, e, &f, &s1, &s2, 0);
      // A started fetch may still deliver later, up to 64 words.
      if (!words.guards_intact(64)) {
        std::fprintf(stderr, "hostile: guard words overwritten\n");
        return 6;
      }
    }
  }
  return 0;
}

// ---- the watch ---------------------------------------------------------------------

// Buffers of the blocks that the server gave to honest processes (whose
// fields only the server writes): inside the data area, and no two of them,
// nor one and the hostile's, overlapping. A finding is looked at once more
// after a moment, so that a grant being written is not taken for one.
std::string buffer_fault(const SegmentView& seg, const std::vector<pid_t>& honest,
                         const std::vector<Grant>& hostile) {
  struct Span {
    int index;
    std::int64_t from, to;
  };
  std::vector<Span> spans;
  for (const Grant& g : hostile)
    spans.push_back({g.index, g.offset, std::int64_t{g.offset} + g.size});
  for (int i = 0; i < shm::kBlockCount; ++i) {
    // The hostile's own blocks carry whatever it wrote, its owner_pid too.
    if (std::any_of(hostile.begin(), hostile.end(), [i](const Grant& g) { return g.index == i; }))
      continue;
    const shm::BlockView b = seg.block(i);
    if (b.auftr_art().load() == shm::kNotAllocated) continue;
    if (std::find(honest.begin(), honest.end(), b.owner_pid().load()) == honest.end()) continue;
    const std::int64_t from = b.data_offset().load(), size = b.data_size().load();
    if (!shm::buffer_inside_data_area(from, size))
      return "block " + std::to_string(i) + ": buffer outside the data area";
    spans.push_back({i, from, from + size});
  }
  for (std::size_t a = 0; a < spans.size(); ++a)
    for (std::size_t b = a + 1; b < spans.size(); ++b)
      if (spans[a].index != spans[b].index && spans[a].from < spans[b].to &&
          spans[b].from < spans[a].to && spans[a].to > spans[a].from && spans[b].to > spans[b].from)
        return "blocks " + std::to_string(spans[a].index) + " and " +
               std::to_string(spans[b].index) + " share buffer bytes";
  return {};
}

TEST(HostileNeighbour, HonestClientsNeverSeeAWrongWordAndTheServerKeepsServing) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  unsigned char* base = server.attach();
  ASSERT_NE(base, nullptr);
  const SegmentView seg(base);
  const std::uint32_t magic = rk512::server::record_magic(seg).load();
  const std::int32_t recorded_pid = rk512::server::record_server_pid(seg).load();

  int stop[2], grants[2], ready[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(grants, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  Children children;
  std::vector<pid_t> honest_pids;
  for (int p = 0; p < kHonestClients; ++p)
    honest_pids.push_back(children.start([&, p] {
      close(stop[1]);
      close(ready[0]);
      return honest(server.rc_file(), p, ready[1], stop[0]);
    }));
  // The honest clients have their jobs before the attack begins.
  close(ready[1]);
  for (int p = 0; p < kHonestClients; ++p) {
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "an honest client did not get its jobs";
  }
  close(ready[0]);
  const pid_t attacker = children.start([&] {
    close(stop[1]);
    close(grants[0]);
    return hostile(server.rc_file(), honest_pids, grants[1], stop[0]);
  });
  close(grants[1]);
  std::vector<Grant> hostile_grants(3);
  std::size_t got = 0;
  while (got < sizeof(Grant) * 3) {
    const ssize_t n = read(grants[0], reinterpret_cast<char*>(hostile_grants.data()) + got,
                           sizeof(Grant) * 3 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(grants[0]);
  ASSERT_EQ(got, sizeof(Grant) * 3) << "the hostile neighbour did not get its blocks";

  // Watched for the whole attack.
  std::string fault;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kAttackMs);
  int looks = 0;
  while (Clock::now() < end && fault.empty()) {
    fault = buffer_fault(seg, honest_pids, hostile_grants);
    if (!fault.empty()) {
      rk512::test::sleep_ms(20);
      fault = buffer_fault(seg, honest_pids, hostile_grants);
    }
    ++looks;
    EXPECT_EQ(waitpid(server.pid(), nullptr, WNOHANG), 0) << "the server has ended";
    rk512::test::sleep_ms(1);
  }
  EXPECT_EQ(fault, "") << server.log();
  EXPECT_GT(looks, 100);

  close(stop[1]);
  EXPECT_EQ(children.wait(attacker, 10000), 0);
  for (pid_t pid : honest_pids)
    EXPECT_EQ(children.wait(pid, 30000), 0) << "an honest client failed";
  EXPECT_EQ(rk512::server::record_magic(seg).load(), magic);
  EXPECT_EQ(rk512::server::record_server_pid(seg).load(), recorded_pid);

  // Still serving, and nothing left behind: once the others have gone, one
  // client is granted the whole data area and does a transfer.
  ASSERT_EQ(rk512m_open_shm(0, server.rc_file().c_str(), 10), 0);
  const int whole = rk512::test::open_whole_data_area(15000);
  EXPECT_GE(whole, 0) << "the whole data area was not granted: " << whole << "\n" << server.log();
  if (whole >= 0) {
    std::vector<std::uint16_t> words(2048, 7), back(2048, 0);
    unsigned char s1 = 0, s2 = 0;
    const auto e = static_cast<unsigned char>(whole);
    EXPECT_EQ(rkm_write(0, e, words.data(), 'D', 90, 0, 2048, 255, 15, 0, 5, &s1, &s2), 2);
    EXPECT_EQ(rkm_fetch(0, e, back.data(), 'D', 90, 0, 2048, 255, 15, 0, 5, &s1, &s2), 0);
    EXPECT_EQ(back, words);
  }
  EXPECT_EQ(rk512m_close_shm(0, 5), 0);
  EXPECT_EQ(waitpid(server.pid(), nullptr, WNOHANG), 0) << "the server has ended";
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace

namespace {

// What a neighbour leaves in link_pid while the link is free: the server
// puts its 0 back, and the next client is served.
TEST(HostileNeighbour, AValueLeftInLinkPidWhileTheLinkIsFreeIsCleared) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  unsigned char* base = server.attach();
  ASSERT_NE(base, nullptr);
  const SegmentView seg(base);
  ASSERT_EQ(rk512m_open_shm(0, server.rc_file().c_str(), 10), 0);
  const std::int32_t values[] = {0x7FFFFFFF, -1, static_cast<std::int32_t>(server.pid()),
                                 static_cast<std::int32_t>(getppid())};
  for (const std::int32_t value : values) {
    SCOPED_TRACE(value);
    seg.link_pid().store(value);
    const int job = rk512m_open_auftr(0, 100, 5);
    EXPECT_GE(job, 0) << server.log();
    if (job >= 0) {
      EXPECT_EQ(rk512m_close_auftr(0, job, 5), 0);
    }
  }
  EXPECT_EQ(rk512m_close_shm(0, 5), 0);
  shmdt(base);
}

}  // namespace
