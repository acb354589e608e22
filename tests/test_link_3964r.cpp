// The line's loop on its own, over a fresh pseudo-terminal pair per test:
// timers that run from when the bytes have left the line, and jobs that
// must not wait (refused by the header, the line down, cancelled).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "line_partner.h"
#include "link_3964r.h"
#include "pty_check.h"
#include "test_support.h"
#include "transport.h"

namespace rk512::test {
namespace {

using line::JobOutcome;
using line::JobRequest;
using line::Link3964r;

constexpr std::uint8_t STX = 0x02, DLE = 0x10, NAK = 0x15;

line::LinkOptions options_for(const line::LineSettings& settings) {
  line::LinkOptions o;
  o.engine = line::engine_settings(settings, line::Procedure::k3964R);
  o.reaction_ms = 5000;
  o.baud = settings.baud;
  o.bits_per_character = line::bits_per_character(settings);
  return o;
}

std::unique_ptr<Link3964r> open_link(const PtyPair& pty, const line::LineSettings& settings,
                                     line::LinkObserver* observer = nullptr) {
  line::LinkOptions options = options_for(settings);
  options.observer = observer;
  auto link = std::make_unique<Link3964r>(
      [&](int) { return std::make_unique<line::SerialTransport>(pty.slave_name(), settings); },
      options);
  const line::OpenResult opened = link->open();
  EXPECT_TRUE(opened.ok) << opened.error;
  link->start();
  return link;
}

JobRequest fetch(std::uint16_t dbnr, int words) {
  JobRequest r;
  r.kind = rk512::JobKind::kFetch;
  r.address.dbnr = dbnr;
  r.address.dwanz = words;
  return r;
}

// At 1200 baud the 141 bytes of a SEND with 64 words take 1.29 s to leave
// the line (11 bits a character); QVZ (50 ms) runs from then, not from the
// write, which a pseudo-terminal takes at once.
TEST(Link3964r, QvzRunsFromWhenTheBlockHasLeftTheLine) {
  RK512_SKIP_WITHOUT_PTYS();
  PtyPair pty;
  ScriptedPartner partner(pty.master());
  line::LineSettings settings;
  settings.baud = 1200;
  settings.qvz = std::chrono::milliseconds(50);
  settings.setup_attempts = 1;
  settings.transmit_attempts = 1;
  auto link = open_link(pty, settings);

  JobRequest send;
  send.kind = rk512::JobKind::kWrite;
  send.address.dbnr = 10;
  send.address.dwanz = 64;
  send.words.assign(64, 0xA5A5);
  JobOutcome outcome;
  std::thread worker([&] { outcome = link->run(send); });
  ASSERT_TRUE(partner.expect({STX}));
  partner.send({DLE});
  ASSERT_TRUE(partner.expect(Bytes{0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x40, 0xFF, 0xFF} +
                             Bytes(128, 0xA5) + Bytes{0x10, 0x03, 0x5C}));
  const auto block_seen = std::chrono::steady_clock::now();
  EXPECT_TRUE(partner.expect({NAK}));
  const long waited = ms_since(block_seen);
  worker.join();
  EXPECT_EQ(outcome.stat3964, 12);
  // 141 characters at 1200 baud, then QVZ; a QVZ from the write would have
  // run out after 50 ms. The margin is for the partner's own delay.
  EXPECT_GE(waited, 1000);
  EXPECT_LT(waited, 5000);
}

// Jobs that must not wait for anything: one the header cannot carry, one
// while the line is down, one after cancel().
TEST(Link3964r, JobsThatCannotGoOutFailAtOnce) {
  RK512_SKIP_WITHOUT_PTYS();
  PtyPair pty;
  ScriptedPartner partner(pty.master());
  auto link = open_link(pty, line::LineSettings{});

  const JobOutcome refused = link->run(fetch(300, 1));
  EXPECT_EQ(refused.stat3964, 0);
  EXPECT_EQ(refused.stat512, 0x0C);
  EXPECT_TRUE(partner.expect_quiet(100)) << "a refused job went on the line";

  // A job in flight when the line goes: it fails at once with 16.
  JobOutcome lost;
  std::thread worker([&] { lost = link->run(fetch(12, 1)); });
  ASSERT_TRUE(partner.expect({STX}));
  const auto closed_at = std::chrono::steady_clock::now();
  pty.close_master();
  worker.join();
  EXPECT_EQ(lost.stat3964, 16);
  EXPECT_LT(ms_since(closed_at), 1000);
  ASSERT_TRUE(wait_until([&] { return !link->up(); }, 2000));

  const auto down_at = std::chrono::steady_clock::now();
  EXPECT_EQ(link->run(fetch(12, 1)).stat3964, 17);
  link->cancel();
  EXPECT_EQ(link->run(fetch(12, 1)).stat3964, 17);
  EXPECT_LT(ms_since(down_at), 100);
  link->stop();
  EXPECT_EQ(link->run(fetch(12, 1)).stat3964, 17);
}

// The observer is called with none of the link's locks held: from within
// job_done another thread can take the link's lock (start() does, and
// returns at once on a running link). Were the lock held, that thread
// would wait until job_done returned.
TEST(Link3964r, TheObserverIsCalledOutsideTheLinksLock) {
  RK512_SKIP_WITHOUT_PTYS();
  class Probe final : public line::LinkObserver {
   public:
    Link3964r* link = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> blocked{0};
    void job_done(const JobRequest&, const JobOutcome&, std::chrono::microseconds) override {
      ++calls;
      auto other = std::async(std::launch::async, [this] { link->start(); });
      if (other.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++blocked;
    }
    void reaction_dropped(const std::string&) override { job_done({}, {}, {}); }
  };
  PtyPair pty;
  ScriptedPartner partner(pty.master());
  Probe probe;
  auto link = open_link(pty, line::LineSettings{}, &probe);
  probe.link = link.get();

  JobOutcome outcome;
  std::thread worker([&] { outcome = link->run(fetch(12, 1)); });
  ASSERT_TRUE(partner.expect({STX}));
  partner.send({DLE});
  ASSERT_TRUE(partner.expect(
      {0x00, 0x00, 0x45, 0x44, 0x0C, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x10, 0x03, 0x1F}));
  partner.send({DLE, STX});
  ASSERT_TRUE(partner.expect({DLE}));
  partner.send({0x00, 0x00, 0x00, 0x00, 0x11, 0x11, 0x10, 0x03, 0x13});
  ASSERT_TRUE(partner.expect({DLE}));
  worker.join();
  EXPECT_TRUE(outcome.ok());
  // A reaction nobody waits for: its note too comes outside the lock.
  partner.send({STX});
  ASSERT_TRUE(partner.expect({DLE}));
  partner.send({0x00, 0x00, 0x00, 0x00, 0x11, 0x11, 0x10, 0x03, 0x13});
  ASSERT_TRUE(partner.expect({DLE}));
  ASSERT_TRUE(wait_until([&] { return probe.calls.load() == 2; }, 5000));
  EXPECT_EQ(probe.blocked.load(), 0);
  link->stop();
}

}  // namespace
}  // namespace rk512::test
