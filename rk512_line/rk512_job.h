// One RK512 job on the line as a pure sequence: the telegrams to send one by
// one, the reactions they get, and the outcome as the job block's two status
// bytes. Beside it the responder for telegrams the partner starts, which also
// decides which received blocks belong to the job at all.
//
// The owner (the line controller) drives a job like this:
//
//   Rk512Job job(request, options);
//   while (job.phase() != Rk512Job::Phase::kDone) {
//     kSend:          engine.send_block(job.take_telegram())
//     kSending:       engine kDelivered -> job.on_delivered()  (now arm the
//                     reaction timer); kSendFailed -> job.on_send_failed(cause)
//     kAwaitReaction: a received block the responder routes to the job ->
//                     job.on_reaction(parsed) (cancel the reaction timer);
//                     engine kReceiveError -> job.on_receive_error(cause);
//                     reaction timer -> job.on_reaction_timeout()
//     any phase:      line lost -> job.on_line_lost()
//   }
//   job.outcome(): stat3964, stat512 and, for a FETCH, the words.
//
// Every received block is parsed once (parse_telegram()) and goes through
// Rk512Responder::route() first: commands the partner starts are answered
// there and never reach the job; a reaction that comes while no job waits
// for one is dropped there (the owner's observer counts it).
// Calls that do not fit the job's phase are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data_address.h"
#include "line_status.h"
#include "own_telegrams.h"
#include "request_rules.h"
#include "rk512_telegram.h"

namespace rk512::line {

// How long the active side waits for a reaction, by line speed: 10 s below
// 600 baud, 7 s below 1200, 5 s up to 19200, 3 s above.
std::uint32_t reaction_time_ms(std::uint32_t baud);

inline constexpr std::int32_t kMaxJobWords = request::kMaxWords;

// A job as the job block names it, before any check against the header.
struct JobRequest {
  JobKind kind = JobKind::kFetch;  // kWrite: a SEND; a FETCH otherwise (a poll's read too)
  // The header carries dbnr and dwnr up to 255 and dwanz 1..2048: beyond
  // them the job is refused.
  DataAddress address;
  std::vector<std::uint16_t> words;  // SEND: the dwanz words

  bool fetch() const { return kind != JobKind::kWrite; }
};

// True when the command header can carry a job of this address: the block
// number and the first word in one byte each, a count the header's two bytes
// and the clients allow, CPU and coordination bit in a nibble each. A job
// that does not fit is refused before anything is sent: stat3964 0, stat512
// kRk512RequestError. The simulated controller refuses it the same way.
bool fits_command_header(const DataAddress& address);

struct JobOptions {
  // Most data bytes per telegram we send (MAXTRANS): even, 2 to 128; other
  // values are taken to the nearest that is. The partner's FETCH replies
  // must carry 128 bytes whatever it is, the last one what is left.
  std::size_t max_data_bytes = kMaxTelegramData;
  DxSendForm dx_form = DxSendForm::kAX;
};

struct JobOutcome {
  std::uint8_t stat3964 = 0;  // line status: stat3964_for(cause)
  std::uint8_t stat512 = 0;   // the partner's RK512 error number (stat3964 then 0)
  LineCause cause = LineCause::kNone;
  std::vector<std::uint16_t> words;  // FETCH: the dwanz words, when ok()
  bool ok() const { return stat3964 == 0 && stat512 == 0; }
};

// Whether the telegram header can carry the job: DB or DX, dbnr and dwnr
// up to 255, dwanz 1..2048, kmbit and cpu_nr a nibble each, and for a SEND
// its dwanz words. A job it cannot carry is refused before anything goes on
// the line, with refused_outcome(): RK512 0x0C, as the partner would refuse
// it.
bool header_carries(const JobRequest& request);
JobOutcome refused_outcome();

class Rk512Job {
 public:
  enum class Phase : std::uint8_t {
    kSend,           // a telegram is ready: take_telegram()
    kSending,        // the engine has it: waiting for kDelivered or kSendFailed
    kAwaitReaction,  // delivered: waiting for its reaction
    kDone,           // outcome() holds the result
  };

  explicit Rk512Job(const JobRequest& request, const JobOptions& options = {});

  Phase phase() const { return phase_; }
  // In kSend: the next telegram; the job is then kSending. Empty otherwise.
  std::vector<std::uint8_t> take_telegram();

  void on_delivered();
  void on_send_failed(LineCause cause);
  void on_reaction(const ParsedTelegram& reaction);
  // A block the partner sent was refused while we wait: if the reaction
  // never comes, this cause (the last one) is the job's, not the timeout.
  void on_receive_error(LineCause cause);
  void on_reaction_timeout();
  void on_line_lost();

  const JobOutcome& outcome() const { return outcome_; }
  int telegrams_sent() const { return telegrams_sent_; }

 private:
  void next_telegram();
  void finish(LineCause cause, std::uint8_t stat512 = 0);

  JobRequest request_;
  std::size_t chunk_words_;
  CommandLetters letters_;
  Phase phase_ = Phase::kSend;
  std::vector<std::uint8_t> pending_;  // the telegram for kSend
  bool first_ = true;                  // the first telegram is (or was last) in flight
  std::size_t words_done_ = 0;         // SEND: words sent and acknowledged; FETCH: words received
  std::size_t words_in_flight_ = 0;    // SEND: words of the telegram in flight
  LineCause receive_error_ = LineCause::kNone;
  int telegrams_sent_ = 0;
  JobOutcome outcome_;
};

// What to do with a block the partner sent (already stored: accept it in
// the engine whatever the routing says).
struct Routing {
  enum class Kind : std::uint8_t {
    kToJob,   // a reaction, and our job waits for one: job.on_reaction(parsed)
    kAnswer,  // a telegram the partner started: send `answer` back
    kDrop,    // a reaction nobody waits for (late or duplicated): dropped
  };
  Kind kind = Kind::kDrop;
  std::vector<std::uint8_t> answer;
  // For the trace: what the telegram did to a block of this side ("stored",
  // "broken off"); empty: nothing to say.
  std::string event;
};

// Answers every telegram the partner starts. Without a server, or for a
// block the server does not hold, with a reaction that carries an error
// number, so that the partner's program does not hang: the configured
// number (0x14, "no such data block": this side holds none) for a
// well-formed command, 0x16 for an unknown command letter, 0x34 for a wrong
// length (also a SEND with less data than a full telegram or its count),
// 0x10 for a broken header, 0x36 for a continuation (there was no first
// telegram we took). A FETCH answered so carries no data.
//
// With a server, a SEND or FETCH on one of its blocks is carried out there.
// A SEND's continuations are gathered, each acknowledged with FF 00 00 00,
// and the whole SEND goes to the server only with its last telegram, so
// that a SEND broken off stores nothing. A FETCH takes all its words at its
// first telegram; its continuations are answered from them. A continuation
// whose letters are not those of the first telegram, or that comes with no
// first telegram under way, gets 0x36; a broken one or a SEND's with more
// words than are left 0x34; either ends the job under way, as does a new
// first telegram.
class Rk512Responder {
 public:
  // error_number 0 would promise data: it is taken as 0x14.
  explicit Rk512Responder(std::uint8_t error_number = kRk512NoSuchBlock,
                          OwnTelegramServer* server = nullptr);

  Routing route(const ParsedTelegram& parsed, bool job_awaits_reaction);

  // A SEND or FETCH of the partner with continuations still to come.
  bool continuing() const { return continuation_.has_value(); }
  // The partner's job under way is given up (its continuation did not come
  // in time, the line was lost, our answer did not get through): a SEND
  // stores nothing, the next continuation gets 0x36. Returns what was given
  // up for the trace; empty: nothing was under way.
  std::string drop_continuation();

 private:
  struct Continuation {
    bool fetch = true;
    std::uint8_t command = 0;  // bytes 3 and 4 of the first telegram, repeated in each
    std::uint8_t area_letter = 0;
    DataAddress address;
    std::vector<std::uint16_t> words;  // SEND: gathered so far; FETCH: the snapshot
    std::size_t done = 0;              // FETCH: words answered so far
  };

  Routing first_telegram(const Telegram& t);
  Routing continuation(const ParsedTelegram& parsed);

  std::uint8_t error_number_;
  OwnTelegramServer* server_;
  std::optional<Continuation> continuation_;
};

}  // namespace rk512::line
