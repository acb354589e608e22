// Arbitrary blocks as the partner's telegrams, straight into the RK512
// layer (no framing to get past): the decoder, the responder that answers
// the controller's own commands, and a job that takes the reactions.
// Besides not crashing: a telegram the decoder takes is exactly its fields
// written out again; every answer is a bare reaction with an error number
// that the decoder reads back as such; commands never reach the job; the
// job's telegrams are well formed, within MAXTRANS, carry its words in
// order and count them right; a job that ended well holds exactly the
// words of the reactions it took, each a full telegram or the rest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "line_status.h"
#include "rk512_job.h"
#include "rk512_telegram.h"

namespace {

using namespace rk512::line;
namespace h = rk512::line::rk512_header;

using Bytes = std::vector<std::uint8_t>;

void put_words(Bytes* out, const std::vector<std::uint16_t>& words) {
  for (std::uint16_t w : words) {
    out->push_back(static_cast<std::uint8_t>(w >> 8));
    out->push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
}

// The decoder's reading of a block it took, written out again by hand.
Bytes written_out(const Telegram& t) {
  Bytes b;
  const bool continuation =
      t.kind == TelegramKind::kContinuation || t.kind == TelegramKind::kContinuationReaction;
  b.push_back(continuation ? h::kContinuation : h::kFirst);
  b.push_back(0x00);
  if (t.is_reaction()) {
    b.push_back(0x00);
    b.push_back(t.error);
  } else {
    b.push_back(t.command);
    b.push_back(t.area);
    if (t.kind == TelegramKind::kCommand) {
      const std::uint8_t rest[] = {t.dbnr,
                                   t.dwnr,
                                   static_cast<std::uint8_t>(t.count >> 8),
                                   static_cast<std::uint8_t>(t.count & 0xFF),
                                   t.kmbyte,
                                   t.cpu_kmbit};
      for (const std::uint8_t byte : rest) b.push_back(byte);
    }
  }
  put_words(&b, t.words);
  return b;
}

void check_decoder(std::span<const std::uint8_t> block) {
  const ParsedTelegram r = parse_telegram(block);
  if (r.ok()) {
    FUZZ_REQUIRE(written_out(r.telegram) == Bytes(block.begin(), block.end()),
                 "a telegram taken is not its fields written out (%zu bytes)", block.size());
    const Telegram& t = r.telegram;
    if (t.kind == TelegramKind::kCommand && t.is_fetch())
      FUZZ_REQUIRE(t.words.empty(), "a FETCH command with data");
    if (t.kind == TelegramKind::kCommand && t.is_send())
      FUZZ_REQUIRE(!t.words.empty() && t.words.size() <= t.count, "a SEND with %zu of %u words",
                   t.words.size(), unsigned{t.count});
  }
  const std::string text = describe_telegram(block);
  FUZZ_REQUIRE(!text.empty() && text.size() < 160, "trace line of %zu characters", text.size());
}

struct Run {
  JobRequest request;
  std::size_t max_data_bytes;
  Rk512Job job;
  Rk512Responder responder;
  std::uint8_t error_number;
  std::vector<std::uint16_t> words_sent;   // SEND: the data of every telegram taken
  std::vector<std::uint16_t> words_taken;  // FETCH: the data of every reaction the job took
  std::uint8_t last_error = 0;             // of the last reaction routed to the job
  int telegrams = 0;

  Run(const JobRequest& r, const JobOptions& o, std::uint8_t error)
      : request(r),
        max_data_bytes(o.max_data_bytes),
        job(r, o),
        responder(error),
        error_number(error == kRk512Ok ? kRk512NoSuchBlock : error) {}

  void take() {
    if (job.phase() != Rk512Job::Phase::kSend) {
      FUZZ_REQUIRE(job.take_telegram().empty(), "a telegram outside kSend");
      return;
    }
    const Bytes t = job.take_telegram();
    FUZZ_REQUIRE(job.phase() == Rk512Job::Phase::kSending, "not kSending after the take");
    const ParsedTelegram p = parse_telegram(t);
    FUZZ_REQUIRE(p.ok(), "the job's telegram does not parse: %s", telegram_error_text(p.error));
    const bool first = telegrams++ == 0;
    FUZZ_REQUIRE(p.telegram.kind == (first ? TelegramKind::kCommand : TelegramKind::kContinuation),
                 "telegram %d of the wrong kind", telegrams);
    FUZZ_REQUIRE(p.telegram.is_fetch() == request.fetch(), "the wrong command letter");
    if (first) {
      const rk512::DataAddress& a = request.address;
      FUZZ_REQUIRE(
          p.telegram.count == a.dwanz && p.telegram.dbnr == a.dbnr && p.telegram.dwnr == a.dwnr,
          "the header does not name the job");
    }
    std::size_t bound = max_data_bytes < 2                  ? 2
                        : max_data_bytes > kMaxTelegramData ? kMaxTelegramData
                                                            : max_data_bytes;
    FUZZ_REQUIRE(p.telegram.words.size() * 2 <= bound, "a telegram over MAXTRANS");
    words_sent.insert(words_sent.end(), p.telegram.words.begin(), p.telegram.words.end());
  }

  void route(std::span<const std::uint8_t> block) {
    const bool awaits = job.phase() == Rk512Job::Phase::kAwaitReaction;
    const ParsedTelegram parsed = parse_telegram(block);
    const Routing r = responder.route(parsed, awaits);
    switch (r.kind) {
      case Routing::Kind::kToJob: {
        FUZZ_REQUIRE(awaits && parsed.telegram.is_reaction(), "a command given to the job");
        FUZZ_REQUIRE(r.answer.empty(), "a reaction answered");
        const std::size_t before = job.outcome().words.size();
        job.on_reaction(parsed);
        if (parsed.ok()) last_error = parsed.telegram.error;
        if (job.outcome().words.size() > before) {
          const std::size_t left = static_cast<std::size_t>(request.address.dwanz) - before;
          FUZZ_REQUIRE(parsed.telegram.words.size() == full_telegram_words(left),
                       "a reply of %zu words taken with %zu to go", parsed.telegram.words.size(),
                       left);
          words_taken.insert(words_taken.end(), parsed.telegram.words.begin(),
                             parsed.telegram.words.end());
        }
        break;
      }
      case Routing::Kind::kDrop:
        FUZZ_REQUIRE(!awaits && parsed.telegram.is_reaction(), "a wrong drop");
        FUZZ_REQUIRE(r.answer.empty(), "a dropped reaction answered");
        break;
      case Routing::Kind::kAnswer: {
        FUZZ_REQUIRE(!parsed.telegram.is_reaction(), "a reaction answered as a command");
        const ParsedTelegram a = parse_telegram(r.answer);
        FUZZ_REQUIRE(a.ok() && a.telegram.is_reaction() && a.telegram.words.empty() &&
                         a.telegram.error != kRk512Ok,
                     "an answer that is not a bare reaction with an error number");
        const bool to_continuation = parsed.telegram.kind == TelegramKind::kContinuation;
        FUZZ_REQUIRE((a.telegram.kind == TelegramKind::kContinuationReaction) == to_continuation,
                     "an answer of the wrong kind");
        // A well-formed FETCH or SEND gets the configured number, never a
        // promise of data; a SEND short of a full telegram a wrong length.
        const Telegram& c = parsed.telegram;
        if (parsed.ok() && !to_continuation && (c.is_fetch() || c.is_send())) {
          const bool short_send = c.is_send() && c.words.size() != full_telegram_words(c.count);
          const std::uint8_t want = short_send ? kRk512BadLength : error_number;
          FUZZ_REQUIRE(a.telegram.error == want, "answered 0x%02X, not 0x%02X", a.telegram.error,
                       want);
        }
        break;
      }
    }
  }

  void check_end() const {
    if (job.phase() != Rk512Job::Phase::kDone) return;
    const JobOutcome& o = job.outcome();
    FUZZ_REQUIRE(o.stat3964 == stat3964_for(o.cause), "line status not that of the cause");
    FUZZ_REQUIRE(o.cause == LineCause::kNone || o.stat512 == 0,
                 "a line failure with the partner's verdict");
    if (o.ok()) {
      if (request.fetch()) {
        FUZZ_REQUIRE(o.words.size() == static_cast<std::size_t>(request.address.dwanz) &&
                         o.words == words_taken,
                     "a fetch that ended well does not hold the reactions' words");
      } else {
        FUZZ_REQUIRE(o.words.empty(), "a SEND with words in its outcome");
        FUZZ_REQUIRE(words_sent == request.words, "the SEND's telegrams do not carry its words");
      }
    } else {
      FUZZ_REQUIRE(o.words.empty(), "a failed job with words");
      if (o.stat512 != 0 && telegrams > 0)
        FUZZ_REQUIRE(o.stat512 == last_error, "stat512 0x%02X not the partner's 0x%02X", o.stat512,
                     last_error);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  for (std::size_t n = 0; n <= size && n <= 300; n += 37)
    check_decoder({data, size < n ? size : n});
  check_decoder({data, size});

  JobRequest request;
  request.kind = (data[0] & 1) != 0 ? rk512::JobKind::kFetch : rk512::JobKind::kWrite;
  rk512::DataAddress& a = request.address;
  a.dwtyp = data[0] & 2 ? 'X' : 'D';
  // Now and then a job the header cannot carry, refused before the line.
  a.dbnr = data[0] & 4 ? static_cast<std::uint16_t>(256 + data[1]) : data[1];
  a.dwnr = data[0] >> 3;
  a.dwanz = 1 + data[2] + ((data[0] & 0x80) ? 256 * (data[3] & 7) : 0);
  if (!request.fetch())
    for (std::int32_t i = 0; i < a.dwanz; ++i)
      request.words.push_back(static_cast<std::uint16_t>(0xA000 + i * 7));
  JobOptions options;
  options.max_data_bytes = data[3] >> 1;
  options.dx_form = static_cast<DxSendForm>((data[3] & 1) + (data[1] & 1));
  Run run(request, options, static_cast<std::uint8_t>(data[1] >> 1));

  std::size_t i = 4;
  while (i < size) {
    const std::uint8_t op = data[i++];
    switch (op >> 6) {
      case 0:
      case 1: {  // a block from the partner of up to 127 bytes
        const std::size_t n = op & 0x7F;
        const std::size_t take = n < size - i ? n : size - i;
        const std::span<const std::uint8_t> block(data + i, take);
        i += take;
        check_decoder(block);
        run.route(block);
        break;
      }
      case 2:  // the next telegram to the engine, and its fate there
        run.take();
        if (op & 1)
          run.job.on_delivered();
        else if (op & 2)
          run.job.on_send_failed(static_cast<LineCause>(1 + (op >> 2 & 0x0F)));
        break;
      case 3:
        if (op & 1) run.job.on_receive_error(static_cast<LineCause>(1 + (op >> 1 & 0x0F)));
        if (op & 0x20) run.job.on_reaction_timeout();
        if ((op & 0x3E) == 0x3E) run.job.on_line_lost();
        break;
    }
    run.check_end();
  }
  run.check_end();
  return 0;
}
