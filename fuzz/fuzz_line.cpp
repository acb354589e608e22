// Arbitrary bytes as what the line brings in: characters (with line-error
// flags), timer expiries and the owner's calls into the 3964R engine; every
// block it reports goes through the responder and into an RK512 job. Besides
// not crashing: the engine keeps at most one timer armed and cancels only
// armed ones, never acknowledges a block before the owner stored it, never
// reports more than its receive limit, and a finished job holds exactly its
// words.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine_3964r.h"
#include "fuzz_check.h"
#include "rk512_job.h"
#include "rk512_telegram.h"

namespace {

using namespace rk512::line;

struct Fuzz {
  Engine3964r engine;
  std::optional<TimerId> armed;
  Rk512Responder responder;
  Rk512Job job;

  Fuzz(const EngineSettings& s, const JobRequest& r) : engine(s), job(r) {}

  void run(const Actions& actions) {
    bool received = false;
    for (const Action& a : actions) {
      switch (a.kind) {
        case Action::Kind::kWrite:
          FUZZ_REQUIRE(!received, "bytes written after a block was reported, before it was stored");
          break;
        case Action::Kind::kArmTimer:
          FUZZ_REQUIRE(!armed || *armed == a.timer, "a second timer armed");
          armed = a.timer;
          break;
        case Action::Kind::kCancelTimer:
          FUZZ_REQUIRE(armed && *armed == a.timer, "cancel of a timer that is not armed");
          armed.reset();
          break;
        case Action::Kind::kReceived:
          received = true;
          FUZZ_REQUIRE(a.bytes.size() <= engine.settings().max_receive_bytes,
                       "block over the limit");
          route(a.bytes);
          break;
        case Action::Kind::kDelivered:
        case Action::Kind::kSendFailed:
          FUZZ_REQUIRE(engine.can_send() || a.cause == LineCause::kBusy, "block still in flight");
          if (a.kind == Action::Kind::kDelivered)
            job.on_delivered();
          else if (a.cause != LineCause::kBusy)
            job.on_send_failed(a.cause);
          break;
        case Action::Kind::kReceiveError:
          job.on_receive_error(a.cause);
          break;
      }
    }
  }

  void route(const std::vector<std::uint8_t>& block) {
    const ParsedTelegram parsed = parse_telegram(block);
    const Routing r = responder.route(parsed, job.phase() == Rk512Job::Phase::kAwaitReaction);
    if (r.kind == Routing::Kind::kToJob) job.on_reaction(parsed);
    if (r.kind == Routing::Kind::kAnswer) {
      FUZZ_REQUIRE(r.answer.size() == 4 && r.answer[2] == 0 && r.answer[3] != 0,
                   "an answer is a bare reaction with an error number");
    }
    if (r.kind == Routing::Kind::kDrop)
      FUZZ_REQUIRE(r.answer.empty(), "a dropped reaction answered");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  EngineSettings s;
  s.priority = data[0] & 1 ? Priority::kHigh : Priority::kLow;
  s.procedure = data[0] & 2 ? Procedure::k3964 : Procedure::k3964R;
  s.nak_before_retry = (data[0] & 4) != 0;
  s.yielded_attempt_counts = (data[0] & 8) != 0;
  s.setup_attempts = 1 + (data[0] >> 4 & 3);
  s.transmission_attempts = 1 + (data[0] >> 6);
  s.max_receive_bytes = 16 + data[1];
  JobRequest request;
  request.kind = (data[1] & 1) != 0 ? rk512::JobKind::kFetch : rk512::JobKind::kWrite;
  request.address.dwtyp = data[1] & 2 ? 'X' : 'D';
  request.address.dbnr = 10;
  request.address.dwanz = 1 + (data[1] >> 2);
  if (!request.fetch())
    request.words.assign(static_cast<std::size_t>(request.address.dwanz), 0x1010);
  Fuzz f(s, request);

  std::size_t i = 2;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const std::uint8_t op = next();
    switch (op >> 5) {
      case 0:
      case 1:
      case 2:  // a character; flags from the low bits now and then
        f.run(f.engine.on_char({next(), static_cast<std::uint8_t>(op & 0x10 ? op & 0x0F : 0)}));
        break;
      case 3: {  // the armed timer runs out, or a stale id
        const TimerId id = f.armed && !(op & 1) ? *f.armed : static_cast<TimerId>(op % kTimerCount);
        if (f.armed == id) f.armed.reset();
        f.run(f.engine.on_timer(id));
        break;
      }
      case 4:  // the job's telegram, or any block
        if (f.job.phase() == Rk512Job::Phase::kSend && !(op & 1)) {
          const auto telegram = f.job.take_telegram();
          FUZZ_REQUIRE(telegram.size() <= rk512_header::kCommandSize + kMaxTelegramData,
                       "telegram too long");
          f.run(f.engine.send_block(telegram));
        } else {
          std::vector<std::uint8_t> block(op & 0x0F);
          for (auto& b : block) b = next();
          f.run(f.engine.send_block(block));
        }
        break;
      case 5:  // the owner's answer to a reported block
        f.run(op & 1 ? f.engine.reject_received() : f.engine.accept_received());
        break;
      case 6:
        f.engine.set_receive_ready((op & 1) != 0);
        if (op & 2) f.job.on_reaction_timeout();
        if (op & 4) {  // a whole block of the partner, framed, its BCC right unless bit 3
          std::vector<std::uint8_t> payload(next() & 0x7F);
          for (auto& b : payload) b = next();
          std::vector<std::uint8_t> frame = frame_block(payload, s.procedure);
          if (op & 8) frame.back() ^= 0x01;
          f.run(f.engine.on_char({kStx, 0}));
          for (const std::uint8_t b : frame) f.run(f.engine.on_char({b, 0}));
        }
        break;
      case 7:
        f.run(f.engine.line_lost());
        FUZZ_REQUIRE(!f.armed, "a timer left armed after the line was lost");
        f.job.on_line_lost();
        break;
    }
  }
  if (f.job.phase() == Rk512Job::Phase::kDone && f.job.outcome().ok() && request.fetch()) {
    FUZZ_REQUIRE(f.job.outcome().words.size() == static_cast<std::size_t>(request.address.dwanz),
                 "a fetch that ended well holds its words");
  }
  return 0;
}
