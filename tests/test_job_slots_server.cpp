// Opening and releasing job slots against the real server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "client_internal.h"
#include "test_support.h"

namespace {

using rk512::shm::BlockView;
using rk512::shm::SegmentView;
using rk512::test::run_forked;
using rk512::test::ServerProcess;
using rk512::test::StdoutCapture;
using rk512::test::wait_child;
using rk512::test::wait_until;

constexpr int kBufsize = 512;
constexpr int kTimeoutS = 10;
// The server reclaims a dead client's blocks once a second; bound it
// generously.
constexpr int kReclaimBoundMs = 10000;

// The assignment replaces the whole argument list that Options starts with, so a caller names
// every switch it needs, as the two-block test does with --simulate.
ServerProcess::Options server_args(std::vector<std::string> args) {
  ServerProcess::Options options;
  options.args = std::move(args);
  return options;
}

// Returns void because a fatal ASSERT leaves the enclosing function with a plain return. That ends
// this helper only, not the test that called it.
void attach(const ServerProcess& server) {
  ASSERT_TRUE(server.ready()) << server.log();
  ASSERT_EQ(rk512m_open_shm(0, server.rc_file().c_str(), 60), RK512_OK);
}

// Builds the view anew from the client library's own record of server 0, so it needs a successful
// attach() first and must not be used after rk512m_close_shm.
SegmentView segment() {
  return SegmentView(getserver(0)->shm_ptr);
}
// Translates a client-side job number into the index of the block in the segment. The two
// numberings are separate, and -1 means the entry holds no block.
int block_of(int job) {
  return getserver(0)->auftr[job].shm_auftr_nr;
}

TEST(JobSlotsServer, TenJobsBackToBackThenNoFreeEntry) {
  ServerProcess server;
  attach(server);
  std::set<int> blocks;
  for (int job = 0; job < 10; ++job) {
    // Fatal on purpose: the lines below use job as an index, which only makes sense if the opening
    // returned exactly that number.
    ASSERT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), job) << "job " << job;
    const BlockView b = segment().block(block_of(job));
    EXPECT_EQ(b.owner_pid().load(), getpid()) << "job " << job;
    EXPECT_GE(b.data_size().load(), kBufsize) << "job " << job;
    blocks.insert(block_of(job));
  }
  // The set drops duplicates, so ten jobs on nine distinct blocks would give a size of 9.
  EXPECT_EQ(blocks.size(), 10u) << "a block handed out twice";
  EXPECT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), RK512_NO_FREE_ENTRY);
  for (int job = 0; job < 10; ++job) EXPECT_EQ(rk512m_close_auftr(0, job, kTimeoutS), RK512_OK);
}

TEST(JobSlotsServer, NoFreeBlockGivesMinus6) {
  // With two blocks on the server the third opening runs out of blocks while the client still has
  // free job entries, which separates this error from RK512_NO_FREE_ENTRY.
  ServerProcess server(server_args({"--simulate", "--max-blocks", "2"}));
  attach(server);
  EXPECT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), 0);
  EXPECT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), 1);
  EXPECT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), RK512_NO_FREE_BLOCK);
  // The refused opening must leave no block number behind in the entry it tried.
  EXPECT_EQ(block_of(2), -1);
  // A released block is handed out again.
  EXPECT_EQ(rk512m_close_auftr(RK512_OK, 0, kTimeoutS), RK512_OK);
  // Job 1 still holds the other block, so this can succeed only with the one that job 0 gave back.
  EXPECT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), 0);
}

TEST(JobSlotsServer, BufferSizes) {
  struct Row {
    const char* name;
    int bufsize;
    // The job number when the opening succeeds, otherwise the negative error code.
    int expect;
  };
  const Row rows[] = {
      {"one byte", 1, 0},
      {"whole data area", rk512::shm::kDataSize, 0},
      {"one byte above the data area", rk512::shm::kDataSize + 1, RK512_NO_BUFFER},
      {"zero", 0, RK512_NO_BUFFER},
      {"negative", -1, RK512_NO_BUFFER},
  };
  ServerProcess server;
  attach(server);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(rk512m_open_auftr(0, row.bufsize, kTimeoutS), row.expect);
    // A refused opening has no block to inspect and nothing to close. The accepted rows close
    // their job, so the next one gets number 0 again.
    if (row.expect < 0) continue;
    const BlockView b = segment().block(block_of(0));
    EXPECT_GE(b.data_size().load(), row.bufsize);
    // The buffer must start on an 8-byte boundary: offset 16 passes, offset 12 leaves 4 and fails.
    EXPECT_EQ(b.data_offset().load() % 8, 0);
    EXPECT_TRUE(rk512::shm::buffer_inside_data_area(b.data_offset().load(), b.data_size().load()));
    EXPECT_EQ(rk512m_close_auftr(RK512_OK, 0, kTimeoutS), RK512_OK);
  }
}

TEST(JobSlotsServer, ReleaseMakesBlockAndBufferReusable) {
  ServerProcess server;
  attach(server);
  // Two buffers of this size do not fit the data area: the second opening
  // shows a buffer that the release did not give back.
  constexpr int kLarge = 30000;
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("large buffer, cycle " + std::to_string(cycle));
    ASSERT_EQ(rk512m_open_auftr(0, kLarge, kTimeoutS), 0);
    const BlockView b = segment().block(block_of(0));
    unsigned char* buffer = segment().data_area() + b.data_offset().load();
    std::vector<unsigned char> seen(kLarge);
    rk512::shm::copy_from_segment(seen.data(), buffer, seen.size());
    EXPECT_EQ(std::vector<unsigned char>(kLarge, 0), seen) << "buffer not zeroed";
    const std::vector<unsigned char> pattern(kLarge, 0xA5);
    // Dirties the buffer so that the zero check of the second cycle means something; untouched
    // memory would still be zero from the first.
    rk512::shm::copy_to_segment(buffer, pattern.data(), pattern.size());
    ASSERT_EQ(rk512m_close_auftr(0, 0, kTimeoutS), RK512_OK);
  }
  // More cycles than there are blocks.
  for (int cycle = 0; cycle < rk512::shm::kBlockCount + 1; ++cycle) {
    // If each release lost one block, the openings would fail by the last cycle at the latest.
    ASSERT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), 0) << "cycle " << cycle;
    ASSERT_EQ(rk512m_close_auftr(0, 0, kTimeoutS), RK512_OK) << "cycle " << cycle;
  }
}

TEST(JobSlotsServer, KilledClientLosesItsBlocks) {
  ServerProcess server;
  attach(server);
  ASSERT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), 0);
  const int own_block = block_of(0);

  // The victim reports through this pipe once it holds its jobs, so the parent neither scans the
  // blocks nor kills it too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(stdout);
  const pid_t victim = fork();
  ASSERT_GE(victim, 0);
  if (victim == 0) {
    close(ready[0]);
    // The fork copied a client table in which job 0 is open; after its own attach the victim must
    // still count its jobs from 0.
    bool ok = rk512m_open_shm(0, server.rc_file().c_str(), 60) == 0;
    for (int job = 0; ok && job < 3; ++job) ok = rk512m_open_auftr(0, kBufsize, kTimeoutS) == job;
    const char answer = ok ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    for (;;) pause();  // until killed
  }
  // Without closing this copy of the write end, the read below would block forever if the victim
  // died before answering, since end of file needs all writers gone.
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  ASSERT_EQ(answer, 'y') << "the victim could not open its jobs";

  std::vector<int> victim_blocks;
  for (int i = 0; i < rk512::shm::kBlockCount; ++i) {
    const BlockView b = segment().block(i);
    // The pid comparison keeps out own_block, which is allocated as well but belongs to this
    // process.
    if (b.auftr_art().load() != rk512::shm::kNotAllocated && b.owner_pid().load() == victim)
      victim_blocks.push_back(i);
  }
  EXPECT_EQ(victim_blocks.size(), 3u);
  kill(victim, SIGKILL);
  // A death by signal is expected as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(wait_child(victim, 5000), 128 + SIGKILL);  // reaped: no zombie answers kill(pid, 0)

  EXPECT_TRUE(wait_until(
      [&] {
        for (int i : victim_blocks)
          if (segment().block(i).auftr_art().load() != rk512::shm::kNotAllocated) return false;
        return true;
      },
      kReclaimBoundMs))
      << "blocks of the dead client not reclaimed";
  // The reclaim must go by owner: the living client's block stays allocated and idle, and its job
  // 0 stays open, so the next opening gets 1.
  EXPECT_EQ(segment().block(own_block).owner_pid().load(), getpid());
  EXPECT_EQ(segment().block(own_block).auftr_art().load(), rk512::shm::kIdle);
  EXPECT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), 1);
  EXPECT_EQ(rk512m_close_auftr(RK512_OK, 1, kTimeoutS), RK512_OK);
  EXPECT_EQ(rk512m_close_auftr(RK512_OK, 0, kTimeoutS), RK512_OK);
}

TEST(JobSlotsServer, ShutdownEndsWaitingClientAndRemovesSegment) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  unsigned char* base = server.attach();
  ASSERT_NE(base, nullptr);
  const SegmentView s(base);
  // Hold the link with a claim that never goes on to a request, so that the
  // client below waits in its first step.
  s.link_timeout().store(60);
  s.link_req_pid().store(getpid());
  // The server grants the claim by showing the claimant's pid in link_pid; only then is the link
  // really taken.
  ASSERT_TRUE(wait_until([&] { return s.link_pid().load() == getpid(); }, 5000));

  const int id = rk512::test::segment_id_of(server.key_path());
  ASSERT_GE(id, 0);
  std::fflush(stdout);
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    if (rk512m_open_shm(0, server.rc_file().c_str(), 60) != 0) _exit(2);
    // The 30 s limit is longer than the 10 s the parent waits, so the client cannot pass off its
    // own timeout as the end of the wait.
    const int result = rk512m_open_auftr(0, kBufsize, 30);
    rk512m_close_shm(0, 1);
    _exit(result == RK512_SHUTDOWN ? 0 : 1);
  }
  // Server, this process and the client.
  EXPECT_TRUE(wait_until(
      [&] {
        shmid_ds info{};
        return shmctl(id, IPC_STAT, &info) == 0 && info.shm_nattch >= 3;
      },
      5000));
  rk512::test::sleep_ms(200);  // into its waiting loop

  kill(server.pid(), SIGTERM);
  EXPECT_EQ(wait_child(client, 10000), 0) << "the waiting client did not get -100";
  // A System V segment marked for removal lives on until its last detach, so this process gives up
  // its attachment too.
  shmdt(base);
  EXPECT_TRUE(wait_until([&] { return rk512::test::segment_id_of(server.key_path()) < 0; }, 5000))
      << "segment left behind";
  EXPECT_EQ(server.stop(), 0);
}

TEST(JobSlotsServer, DetachReleasesOpenJobs) {
  ServerProcess server;
  attach(server);
  ASSERT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), 0);
  ASSERT_EQ(rk512m_open_auftr(0, kBufsize, kTimeoutS), 1);
  // Noted before the detach, because block_of() reads the attachment's record.
  const int blocks[] = {block_of(0), block_of(1)};

  StdoutCapture out;
  // The result is checked only after finish(), so that a failure message does not end up in the
  // captured text.
  const int result = rk512m_close_shm(0, kTimeoutS);
  // The exact comparison also fixes the order: jobs are released in ascending number, one line for
  // each.
  EXPECT_EQ(out.finish(), "Freigabe von Auftrag 0\nFreigabe von Auftrag 1\n");
  EXPECT_EQ(result, 0);

  // The client library has detached, so the blocks are read through a separate attachment.
  unsigned char* base = server.attach();
  ASSERT_NE(base, nullptr);
  for (int b : blocks)
    EXPECT_EQ(SegmentView(base).block(b).auftr_art().load(), rk512::shm::kNotAllocated)
        << "block " << b;
  shmdt(base);
}

}  // namespace
