// The simulated controller's program at the RK512 level: it answers the
// host's FETCH and SEND telegrams (continuations included) from its memory
// with reaction telegrams, keeps its coordination flags, and builds the
// telegrams it starts on its own. Pure: no line, no clock (the time comes in).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "ack_log.h"
#include "plc_memory.h"
#include "plcsim_options.h"
#include "rk512_telegram.h"

namespace rk512::plcsim {

struct Answer {
  enum class Kind : std::uint8_t {
    kFetch,              // a first FETCH telegram
    kSend,               // a first SEND telegram
    kFetchContinuation,  // FF 00 'E' ...
    kSendContinuation,   // FF 00 'A' ...
    kBad,                // a telegram the controller cannot read
  };
  Kind kind = Kind::kBad;
  std::vector<std::uint8_t> reaction;  // what goes back
  std::uint8_t error = 0;              // its error number
  // A SEND job whose last words this telegram brought, all of them stored
  // and answered with 0x00.
  std::optional<AckedWrite> write_done;
};

class Partner {
 public:
  using Clock = std::chrono::steady_clock;

  // max_data_bytes: the most data bytes per reply (MAXTRANS); the flags of
  // the scenario are set at `now`.
  Partner(Memory* memory, const Scenario& scenario, std::size_t max_data_bytes,
          Clock::time_point now);

  // A command or continuation telegram of the host (never a reaction).
  Answer answer(const line::ParsedTelegram& telegram, Clock::time_point now);

  // After a restart of either side a half-finished job is gone; its next
  // continuation gets 0x36.
  void drop_continuation() { continuation_.reset(); }

  // The controller's own telegram: a SEND carries the words of its block.
  std::vector<std::uint8_t> own_command(const OwnTelegram& own);
  // The host's reaction to it: a FETCH's words go into the block.
  void own_reaction(const OwnTelegram& own, const line::Telegram& reaction);

 private:
  struct Continuation {
    bool fetch = true;
    std::uint8_t command = 0;  // bytes 3 and 4 of the first telegram, repeated in each
    std::uint8_t area_letter = 0;
    char area = 'D';
    int dbnr = 0;
    std::size_t next = 0;                 // the next data word
    std::size_t remaining = 0;            // words still to come or go
    std::size_t first = 0;                // the job's first data word
    std::uint64_t hash = kWordHashStart;  // SEND: of the words stored so far
  };

  Answer first_telegram(const line::Telegram& t, Clock::time_point now);
  Answer continuation(const line::Telegram& t);
  // The error number for a job on words [dwnr, dwnr + count) of a block, or 0;
  // a job that may go ahead sets its flag.
  std::uint8_t check(char area, int dbnr, std::size_t dwnr, std::size_t count,
                     const line::Telegram& t, Clock::time_point now);
  std::vector<std::uint16_t> take_words(Continuation* c);
  static AckedWrite acked(const Continuation& c);

  Memory* memory_;
  Scenario scenario_;
  std::size_t chunk_words_;
  std::optional<Continuation> continuation_;
  // Coordination flags (kmbyte << 4 | kmbit) and when each clears.
  std::map<std::uint16_t, Clock::time_point> flags_;
};

}  // namespace rk512::plcsim
