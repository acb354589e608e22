#include "plcsim.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "rk512_job.h"
#include "rk512_telegram.h"

namespace rk512::plcsim {

namespace {

using std::chrono::milliseconds;

// Bytes no controller would send in idle: not STX, not NAK.
const std::vector<std::uint8_t> kGarbage = {0x55, 0xAA, 0x3C};

// A line that is lost by itself (not by a scripted hang-up) is tried again
// this often.
constexpr milliseconds kReopenInterval{1000};
// After bytes were traced, wake once more so that the burst's line is
// written while the line is quiet.
constexpr milliseconds kTraceIdle{10};

// The line's settings with the simulator's own priority (--priority): MMODE
// is the host's, and the two must differ.
line::EngineSettings engine_settings(const PlcsimOptions& o) {
  line::EngineSettings s = line::engine_settings(o.line, o.procedure);
  s.priority = o.priority;
  return s;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char b[4];
  for (const std::uint8_t x : bytes) {
    std::snprintf(b, sizeof b, "%s%02X", text.empty() ? "" : " ", x);
    text += b;
  }
  return text;
}

}  // namespace

Simulator::Simulator(const PlcsimOptions& options, Memory* memory, std::FILE* out, int signal_fd)
    : options_(options),
      memory_(memory),
      out_(out),
      signal_fd_(signal_fd),
      engine_(engine_settings(options)),
      partner_(memory, options.scenario, static_cast<std::size_t>(options.line.max_data_bytes),
               Clock::now()),
      char_time_(line::character_time(options.line)),
      now_(Clock::now()),
      host_(options.scenario.host_jobs, now_) {
  // A collision needs a telegram of our own; without --own, one word to DB1.
  default_own_ = options_.scenario.own.value_or(OwnTelegram{});
  own_in_flight_ = default_own_;
  if (options_.scenario.chaos) chaos_.emplace(*options_.scenario.chaos);
  switch (options_.mode) {
    case LineMode::kPty: {
      auto pty = std::make_unique<PtyTransport>(options_.pty_link);
      pty_ = pty.get();
      port_ = std::move(pty);
      break;
    }
    case LineMode::kListen: {
      auto tcp = std::make_unique<TcpListenTransport>(options_.listen);
      tcp_ = tcp.get();
      port_ = std::move(tcp);
      break;
    }
    case LineMode::kDevice:
    case LineMode::kNone:
      port_ = std::make_unique<line::SerialTransport>(options_.device, options_.line);
      break;
  }
}

Simulator::~Simulator() {
  finish();
}

const OwnTelegram& Simulator::own_telegram() const {
  return default_own_;
}

bool Simulator::start(std::string* error) {
  now_ = Clock::now();
  if (!options_.trace_file.empty()) {
    line::LineTrace::Options t;
    t.level = options_.trace_level;
    t.baud = options_.line.baud;
    if (!trace_.open(options_.trace_file, t, error)) return false;
  }
  if (!options_.ack_log.empty()) {
    ack_log_ = std::fopen(options_.ack_log.c_str(), "w");
    if (ack_log_ == nullptr) {
      *error = "cannot write the ack log " + options_.ack_log + ": " + std::strerror(errno);
      return false;
    }
    // A line at a time: whoever reads it after our end finds whole lines.
    setvbuf(ack_log_, nullptr, _IOLBF, 0);
  }
  if (!options_.host_log.empty()) {
    host_log_ = std::fopen(options_.host_log.c_str(), "w");
    if (host_log_ == nullptr) {
      *error = "cannot write the host log " + options_.host_log + ": " + std::strerror(errno);
      return false;
    }
    setvbuf(host_log_, nullptr, _IOLBF, 0);
  }
  host_ = HostTraffic(options_.scenario.host_jobs, now_);
  if (!open_line(error)) return false;
  if (options_.scenario.own && options_.scenario.own->interval_ms > 0)
    next_own_at_ = now_ + milliseconds(options_.scenario.own->interval_ms);
  return true;
}

void Simulator::finish() {
  if (port_) port_->close();
  if (tcp_) tcp_->stop_listening();
  if (pty_) pty_->remove_link();
  trace_.close();
  if (ack_log_ != nullptr) std::fclose(ack_log_);
  ack_log_ = nullptr;
  if (host_log_ != nullptr) std::fclose(host_log_);
  host_log_ = nullptr;
}

// ---- the line ----------------------------------------------------------------------

bool Simulator::open_line(std::string* error) {
  if (tcp_) {
    if (!tcp_->listen(error)) return false;
    std::fprintf(out_, "ready tcp %s\n", tcp_->bound().c_str());
    std::fflush(out_);
    trace_.event("listening on " + tcp_->bound());
    return true;
  }
  const line::OpenResult r = port_->open();
  if (!r.ok) {
    *error = r.error;
    return false;
  }
  for (const std::string& w : r.warnings) std::fprintf(stderr, "rk512_plcsim: %s\n", w.c_str());
  ++counters_.line_opened;
  line_free_at_ = rx_free_at_ = wire_free_at_ = now_;
  trace_.event("line open: " + r.device);
  if (pty_)
    std::fprintf(out_, "ready pty %s %s\n", pty_->link().c_str(), pty_->slave_name().c_str());
  else
    std::fprintf(out_, "ready device %s\n", r.device.c_str());
  std::fflush(out_);
  return true;
}

void Simulator::read_line(short revents) {
  std::vector<line::LineChar> chars;
  const line::IoResult r = port_->read(&chars, revents);
  for (const line::LineChar& c : chars) {
    wire_free_at_ = std::max(now_, wire_free_at_) + char_time_;
    TimePoint due = now_;
    if (options_.baud_pace) {
      // No faster than the line could have brought it: each character takes
      // its time on the wire after the one before.
      rx_free_at_ = std::max(now_, rx_free_at_) + char_time_;
      due = rx_free_at_;
    }
    in_chars_.push_back({c, due});
  }
  if (r.status == line::IoStatus::kLineLost || r.status == line::IoStatus::kFailed)
    lost(r.reason.empty() ? "the line is gone" : r.reason);
}

// Whatever was under way on the line is over: the engine drops it, and so
// do the queues and the half-finished job.
void Simulator::line_gone() {
  run(engine_.line_lost(), false);
  in_chars_.clear();
  out_bytes_.clear();
  tx_queue_.clear();
  in_engine_.reset();
  timer_due_.reset();
  own_state_ = OwnState::kNone;
  host_awaiting_ = false;
  host_.broken_off();
  partner_.drop_continuation();
  slow_dle_.reset();
  hangup_at_.reset();
  line_free_at_ = rx_free_at_ = wire_free_at_ = now_;
}

void Simulator::lost(const std::string& reason) {
  ++counters_.line_lost;
  note("line lost: " + reason);
  close_port();
  line_gone();
  // A TCP host may come back at any time; a device is tried again.
  if (!tcp_) down_until_ = now_ + kReopenInterval;
}

void Simulator::close_port() {
  port_->close();
  // While the pair is gone its number may go to another program's
  // pseudo-terminal: LINK must not lead a host there.
  if (pty_) pty_->remove_link();
}

void Simulator::hang_up(Fault fault) {
  ++counters_.faults[static_cast<std::size_t>(fault)];
  const std::uint32_t away =
      chaos_ ? chaos_->between(options_.scenario.hangup_ms / 10, options_.scenario.hangup_ms)
             : options_.scenario.hangup_ms;
  note(std::string("fault ") + fault_name(fault) + ": our end closes for " + std::to_string(away) +
       " ms");
  close_port();
  if (tcp_) tcp_->stop_listening();
  line_gone();
  down_until_ = now_ + milliseconds(away);
}

void Simulator::come_back() {
  down_until_.reset();
  std::string error;
  if (!open_line(&error)) {
    std::fprintf(stderr, "rk512_plcsim: %s; trying again\n", error.c_str());
    down_until_ = now_ + kReopenInterval;
  }
}

// ---- the loop --------------------------------------------------------------------------

void Simulator::run() {
  while (!stop_) {
    now_ = Clock::now();
    step();
    if (trace_flush_at_ && *trace_flush_at_ <= now_) {
      trace_.idle(now_);
      trace_flush_at_.reset();
    }

    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {signal_fd_, POLLIN, 0};
    int line_index = -1, listen_index = -1;
    if (port_->is_open()) {
      line_index = static_cast<int>(n);
      fds[n++] = {port_->fd(), port_->poll_events(), 0};
    }
    if (tcp_ && tcp_->listen_fd() >= 0) {
      listen_index = static_cast<int>(n);
      fds[n++] = {tcp_->listen_fd(), POLLIN, 0};
    }
    timespec timeout{};
    timespec* wait = nullptr;
    if (const std::optional<TimePoint> wake = next_wake()) {
      const auto left = std::max(Clock::duration::zero(), *wake - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      wait = &timeout;
    }
    if (ppoll(fds, n, wait, nullptr) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "rk512_plcsim: poll: %s\n", std::strerror(errno));
      return;
    }
    now_ = Clock::now();
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
          print_counts(out_);
        } else {
          stop_ = true;
        }
      }
    }
    if (listen_index >= 0 && (fds[listen_index].revents & POLLIN)) {
      if (port_->is_open()) {
        tcp_->refuse_waiting();  // one host at a time
      } else if (const line::OpenResult r = port_->open(); r.ok) {
        ++counters_.line_opened;
        line_free_at_ = rx_free_at_ = wire_free_at_ = now_;
        note("host connected from " + r.device);
      }
    }
    if (line_index >= 0 && port_->is_open() && fds[line_index].revents != 0) {
      const short revents = fds[line_index].revents;
      if (revents & POLLOUT) {
        const line::IoResult r = port_->flush();
        if (r.status == line::IoStatus::kLineLost || r.status == line::IoStatus::kFailed)
          lost(r.reason);
      }
      if (port_->is_open() && (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
        read_line(revents);
    }
  }
}

std::optional<Simulator::TimePoint> Simulator::next_wake() const {
  std::optional<TimePoint> wake;
  const auto consider = [&wake](TimePoint t) {
    if (!wake || t < *wake) wake = t;
  };
  if (!in_chars_.empty()) consider(in_chars_.front().due);
  if (!out_bytes_.empty()) consider(out_bytes_.front().due);
  if (timer_due_) consider(*timer_due_);
  if (engine_.can_send() && !in_engine_ && port_->is_open() && !tx_queue_.empty())
    consider(tx_queue_.front().not_before);
  if (next_own_at_) consider(*next_own_at_);
  if (own_state_ == OwnState::kAwaiting) consider(own_deadline_);
  if (active_idle() && port_->is_open())
    if (const auto due = host_.next_due(options_.scenario.host_at_wait)) consider(*due);
  if (host_awaiting_) consider(host_deadline_);
  if (down_until_) consider(*down_until_);
  if (hangup_at_) consider(*hangup_at_);
  if (trace_flush_at_) consider(*trace_flush_at_);
  return wake;
}

void Simulator::step() {
  if (down_until_ && *down_until_ <= now_) come_back();
  // Characters in the order they came, each at its time; a timer that fell
  // due before a character is fired first.
  while (!in_chars_.empty() && in_chars_.front().due <= now_) {
    if (timer_due_ && *timer_due_ < in_chars_.front().due) fire_timer();
    const line::LineChar c = in_chars_.front().c;
    in_chars_.pop_front();
    deliver(c);
  }
  if (timer_due_ && *timer_due_ <= now_) fire_timer();
  if (hangup_at_ && *hangup_at_ <= now_) {
    hangup_at_.reset();
    hang_up(Fault::kHangupWait);
  }
  own_tick();
  host_tick();
  if (port_->is_open() && engine_.can_send() && !in_engine_ && !tx_queue_.empty() &&
      tx_queue_.front().not_before <= now_) {
    Outgoing block = std::move(tx_queue_.front());
    tx_queue_.pop_front();
    hand_over(std::move(block));
  }
  flush_output();
}

void Simulator::deliver(const line::LineChar& c) {
  ++counters_.bytes_received;
  trace_.received(std::span<const line::LineChar>(&c, 1), now_);
  if (trace_.on()) trace_flush_at_ = now_ + kTraceIdle;
  if (line::is_clean(c, line::kStx) && engine_.state() == line::EngineState::kIdle && host_bids())
    return;
  const line::EngineState before = engine_.state();
  const line::Actions actions = engine_.on_char(c);
  const line::EngineState after = engine_.state();
  // The partner broke off our block (a NAK while it was still going out):
  // what has not gone yet is not sent.
  if (before == line::EngineState::kSendWaitEndAck && after != before) drop_frame_tail();
  run(actions,
      before == line::EngineState::kSendWaitStxAck && after == line::EngineState::kSendWaitEndAck);
  slow_dle_.reset();
}

// The host's STX while the line is idle: the faults that meet it. True when
// the STX is used up by one of them.
bool Simulator::host_bids() {
  if (take_fault(Fault::kHangup)) {
    hang_up(Fault::kHangup);
    return true;
  }
  if (take_fault(Fault::kNakStx)) {
    note("fault nak-stx: the host's STX answered with NAK");
    queue_output({line::kNak}, false);
    return true;
  }
  if (take_fault(Fault::kNoDle)) {
    note("fault no-dle: the host's STX not answered");
    return true;
  }
  // A late reaction goes first: our STX meets the host's, and our priority
  // decides. So does a collision we are asked for.
  auto late =
      std::find_if(tx_queue_.begin(), tx_queue_.end(), [](const Outgoing& o) { return o.late; });
  if (late != tx_queue_.end() && engine_.can_send() && !in_engine_) {
    Outgoing block = std::move(*late);
    tx_queue_.erase(late);
    note("fault late: the held reaction goes out against the host's STX");
    hand_over(std::move(block));
  } else if (engine_.can_send() && !in_engine_ &&
             (own_state_ == OwnState::kNone || own_state_ == OwnState::kQueued) &&
             !host_.in_flight() && take_fault(Fault::kCollision)) {
    note("fault collision: our STX against the host's");
    auto own = std::find_if(tx_queue_.begin(), tx_queue_.end(),
                            [](const Outgoing& o) { return o.kind == BlockKind::kOwn; });
    Outgoing block;
    if (own != tx_queue_.end()) {
      block = std::move(*own);
      tx_queue_.erase(own);
    } else {
      own_in_flight_ = chaos_ ? chaos_own() : own_telegram();
      block.kind = BlockKind::kOwn;
      block.payload = partner_.own_command(own_in_flight_);
      own_state_ = OwnState::kQueued;
    }
    hand_over(std::move(block));
  } else if (take_fault(Fault::kSlowDle)) {
    // The engine answers the STX; its DLE waits.
    slow_dle_ = slow_delay();
    note("fault slow-dle: the DLE to the host's STX goes out " +
         std::to_string(slow_dle_->count()) + " ms late");
  }
  return false;  // the engine takes the STX: an answer, or a conflict
}

void Simulator::fire_timer() {
  const line::TimerId id = timer_id_;
  timer_due_.reset();
  if (id != line::TimerId::kBufferPoll)
    trace_.ran_out(line::timer_name(id), milliseconds(timer_ms_), now_);
  run(engine_.on_timer(id), false);
}

void Simulator::hand_over(Outgoing block) {
  InEngine e;
  e.kind = block.kind;
  e.error = block.error;
  if (options_.procedure == line::Procedure::k3964R && take_fault(Fault::kBadBcc)) {
    // A storm of --chaos spoils the repeats of this block too.
    e.bad_bcc_left = 1 + storm_left_[static_cast<std::size_t>(Fault::kBadBcc)];
    storm_left_[static_cast<std::size_t>(Fault::kBadBcc)] = 0;
  }
  e.dle_doubling = take_fault(Fault::kDleDoubling);
  e.char_gap = take_fault(Fault::kCharGap);
  in_engine_ = e;
  if (block.kind == BlockKind::kOwn) own_state_ = OwnState::kSending;
  if (block.kind == BlockKind::kHost && block.payload.size() >= 2 && block.payload[0] == 0x00)
    host_started_ = now_;
  const std::string text = line::describe_telegram(block.payload);
  trace_.telegram(line::Direction::kSent, text, now_);
  if (options_.verbose) std::fprintf(stderr, "rk512_plcsim: => %s\n", text.c_str());
  run(engine_.send_block(block.payload), false);
}

void Simulator::run(const line::Actions& actions, bool frame_write) {
  bool wrote = false;
  for (const line::Action& a : actions) {
    switch (a.kind) {
      case line::Action::Kind::kWrite:
        if (frame_write && in_engine_) {
          const bool first = !in_engine_->frame_written;
          in_engine_->frame_written = true;
          queue_frame(a.bytes, first);
        } else if (slow_dle_ && !a.bytes.empty() && a.bytes.front() == line::kDle) {
          queue_output(a.bytes, false, now_ + *slow_dle_);
          slow_dle_.reset();
        } else {
          queue_output(a.bytes, frame_write);
        }
        wrote = true;
        break;
      case line::Action::Kind::kArmTimer: {
        // A timer armed after a write runs from when those bytes have left.
        const TimePoint base = wrote ? std::max(now_, line_free_at_) : now_;
        timer_due_ = base + milliseconds(a.ms);
        timer_id_ = a.timer;
        timer_ms_ = a.ms;
        break;
      }
      case line::Action::Kind::kCancelTimer:
        timer_due_.reset();
        break;
      case line::Action::Kind::kDelivered:
        delivered(a);
        break;
      case line::Action::Kind::kSendFailed:
        send_failed(a);
        break;
      case line::Action::Kind::kReceived:
        received(a.bytes);
        break;
      case line::Action::Kind::kReceiveError:
        ++counters_.blocks_refused;
        note(std::string("block refused: ") + line::cause_text(a.cause));
        break;
    }
  }
}

void Simulator::received(const std::vector<std::uint8_t>& payload) {
  ++counters_.blocks_received;
  const line::ParsedTelegram parsed = line::parse_telegram(payload);
  const std::string text = line::describe_telegram(parsed);
  trace_.telegram(line::Direction::kReceived, text, now_);
  if (options_.verbose) std::fprintf(stderr, "rk512_plcsim: <= %s\n", text.c_str());

  if (parsed.telegram.is_reaction()) {
    run(engine_.accept_received(), false);
    if (own_state_ == OwnState::kAwaiting && parsed.ok()) {
      ++counters_.reactions_received;
      partner_.own_reaction(own_in_flight_, parsed.telegram);
      own_state_ = OwnState::kNone;
    } else if (host_awaiting_ && parsed.ok()) {
      ++counters_.reactions_received;
      host_reaction(parsed.telegram);
    } else {
      ++counters_.reactions_unexpected;
      note("reaction nobody waits for, dropped");
    }
    return;
  }
  if (take_fault(Fault::kNakBlock)) {
    // Refused as if it had come in broken: nothing is stored, the host repeats.
    note("fault nak-block: the host's block refused with NAK");
    run(engine_.reject_received(), false);
    return;
  }
  if (take_fault(Fault::kMute)) {
    // Acknowledged, and then nothing: the host's reaction time runs out.
    run(engine_.accept_received(), false);
    note("fault mute: command acknowledged, no reaction follows");
    return;
  }
  // The job is done (a SEND's words stored) before the block is acknowledged.
  const Answer answer = partner_.answer(parsed, now_);
  if (take_fault(Fault::kSlowEndDle)) {
    slow_dle_ = slow_delay();
    note("fault slow-end-dle: the DLE to the host's block goes out " +
         std::to_string(slow_dle_->count()) + " ms late");
  }
  run(engine_.accept_received(), false);
  slow_dle_.reset();
  // The acknowledgement has left (or will have) by then.
  const TimePoint acknowledged = std::max(now_, line_free_at_);
  switch (answer.kind) {
    case Answer::Kind::kFetch:
      ++counters_.fetch_received;
      break;
    case Answer::Kind::kSend:
      ++counters_.send_received;
      break;
    case Answer::Kind::kFetchContinuation:
    case Answer::Kind::kSendContinuation:
      ++counters_.continuations_received;
      break;
    case Answer::Kind::kBad:
      ++counters_.bad_telegrams;
      break;
  }
  if (take_fault(Fault::kHangupWait)) {
    // The host waits for its reaction; our end goes before it comes.
    const std::uint32_t after_ms = chaos_ ? chaos_->between(0, host_reaction_ms() / 2) : 20;
    hangup_at_ = acknowledged + milliseconds(after_ms);
    note("fault hangup-wait: our end closes " + std::to_string(after_ms) +
         " ms after the acknowledgement, no reaction");
    return;
  }
  Outgoing reaction;
  reaction.kind = BlockKind::kReaction;
  reaction.payload = answer.reaction;
  reaction.error = answer.error;
  reaction.not_before = now_ + milliseconds(options_.scenario.delay_ms);
  if (take_fault(Fault::kLate)) {
    if (chaos_) {
      // Around the host's reaction time, on a clock of its own: one just
      // after it may meet the host's next job waiting for its reaction.
      const std::uint32_t limit = host_reaction_ms();
      const std::uint32_t late_ms = chaos_->around(limit);
      reaction.not_before = acknowledged + milliseconds(late_ms);
      ++(late_ms < limit ? counters_.late_before : counters_.late_after);
      note("fault late: the reaction goes out " + std::to_string(late_ms) +
           " ms after the acknowledgement");
    } else {
      const std::uint32_t late_ms = options_.scenario.late_ms.value_or(
          line::reaction_time_ms(static_cast<std::uint32_t>(options_.line.baud)) + 1000);
      reaction.not_before = now_ + milliseconds(late_ms);
      reaction.late = true;
      note("fault late: the reaction is held back " + std::to_string(late_ms) + " ms");
    }
  }
  if (answer.write_done) log_ack(*answer.write_done);
  // While the host waits for its reaction: a job on its blocks goes first.
  if (options_.scenario.host_at_wait && active_idle()) start_host_job(false);
  if (active_idle() && take_fault(Fault::kOwnWait)) {
    // While the host waits for its reaction: a telegram of ours goes first.
    note("fault own-wait: a telegram of ours before the reaction");
    queue_own(chaos_ ? chaos_own() : own_telegram());
  }
  tx_queue_.push_back(reaction);
  if (take_fault(Fault::kDuplicate)) {
    note("fault duplicate: the reaction goes out twice");
    tx_queue_.push_back(reaction);
  }
}

void Simulator::delivered(const line::Action& a) {
  ++counters_.blocks_sent;
  if (a.transmission_attempts > 1 || a.setup_attempts > 1) ++counters_.blocks_repeated;
  if (!in_engine_) return;
  const InEngine done = *in_engine_;
  in_engine_.reset();
  if (done.kind == BlockKind::kOwn) {
    ++counters_.own_sent;
    own_state_ = OwnState::kAwaiting;
    own_deadline_ =
        now_ + milliseconds(line::reaction_time_ms(static_cast<std::uint32_t>(options_.line.baud)));
    return;
  }
  if (done.kind == BlockKind::kHost) {
    host_.delivered();
    host_awaiting_ = true;
    host_deadline_ =
        now_ + milliseconds(line::reaction_time_ms(static_cast<std::uint32_t>(options_.line.baud)));
    return;
  }
  ++counters_.reactions_sent;
  if (done.error != 0) ++counters_.errors_answered;
  if (take_fault(Fault::kGarbage)) {
    note("fault garbage: " + hex(kGarbage) + " in idle");
    queue_output(kGarbage, false);
  }
}

void Simulator::send_failed(const line::Action& a) {
  ++counters_.blocks_failed;
  note(std::string("block not delivered: ") + line::cause_text(a.cause));
  if (in_engine_ && in_engine_->kind == BlockKind::kOwn) own_state_ = OwnState::kNone;
  if (in_engine_ && in_engine_->kind == BlockKind::kHost) host_.broken_off();
  in_engine_.reset();
}

void Simulator::own_tick() {
  if (own_state_ == OwnState::kAwaiting && own_deadline_ <= now_) {
    ++counters_.own_unanswered;
    note("no reaction to our own telegram");
    own_state_ = OwnState::kNone;
  }
  if (!next_own_at_ || *next_own_at_ > now_) return;
  const milliseconds interval(options_.scenario.own->interval_ms);
  // Absolute deadlines: the interval does not drift; a missed one is skipped.
  *next_own_at_ += interval;
  if (*next_own_at_ <= now_) *next_own_at_ = now_ + interval;
  if (active_idle() && port_->is_open()) queue_own(own_telegram());
}

void Simulator::host_tick() {
  if (host_awaiting_ && host_deadline_ <= now_) {
    host_awaiting_ = false;
    note("no reaction to our job on a host block");
    host_.broken_off();
  }
  if (active_idle() && port_->is_open()) start_host_job(options_.scenario.host_at_wait);
}

bool Simulator::start_host_job(bool held) {
  std::optional<std::vector<std::uint8_t>> payload = host_.start(now_, held);
  if (!payload) return false;
  Outgoing o;
  o.kind = BlockKind::kHost;
  o.payload = std::move(*payload);
  o.not_before = now_;
  tx_queue_.push_back(std::move(o));
  return true;
}

void Simulator::host_reaction(const line::Telegram& reaction) {
  host_awaiting_ = false;
  HostTraffic::Step step = host_.reaction(reaction);
  const HostJob& job = host_.jobs()[step.job];
  if (!step.problem.empty()) note("our job on a host block broken off: " + step.problem);
  if (step.done && step.error == 0)
    host_.record_time(step.job,
                      std::chrono::duration<double, std::milli>(now_ - host_started_).count());
  if (step.error != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", step.error);
    note(describe_host_job(job) + ": refused with " + text);
  }
  if (step.acked && host_log_ != nullptr)
    std::fprintf(host_log_, "%c %d %d %d %u\n", job.area, job.dbnr, job.dwnr, job.count,
                 static_cast<unsigned>(*step.acked));
  // A FETCH's words go into the simulator's block of that number, if it has one.
  if (!step.fetched.empty()) memory_->write(job.area, job.dbnr, job.dwnr, step.fetched);
  if (!step.next.empty()) {
    Outgoing o;
    o.kind = BlockKind::kHost;
    o.payload = std::move(step.next);
    o.not_before = now_;
    tx_queue_.push_back(std::move(o));
  }
}

void Simulator::queue_own(const OwnTelegram& own) {
  own_in_flight_ = own;
  Outgoing o;
  o.kind = BlockKind::kOwn;
  o.payload = partner_.own_command(own);
  o.not_before = now_;
  tx_queue_.push_back(std::move(o));
  own_state_ = OwnState::kQueued;
}

// ---- output ----------------------------------------------------------------------

void Simulator::queue_output(const std::vector<std::uint8_t>& bytes, bool frame,
                             std::optional<TimePoint> not_before) {
  TimePoint t = std::max({now_, line_free_at_, not_before.value_or(now_)});
  TimePoint wire = std::max({now_, wire_free_at_, not_before.value_or(now_)});
  for (const std::uint8_t b : bytes) {
    // Paced, each character is written when it would have arrived: one
    // character time after the one before, against absolute deadlines.
    if (options_.baud_pace) t += char_time_;
    wire += char_time_;
    out_bytes_.push_back({b, t, frame});
  }
  line_free_at_ = t;
  wire_free_at_ = wire;
}

void Simulator::queue_frame(std::vector<std::uint8_t> frame, bool first) {
  InEngine& e = *in_engine_;
  const bool with_bcc = options_.procedure == line::Procedure::k3964R;
  const std::size_t end = frame.size() - (with_bcc ? 3 : 2);  // DLE ETX [BCC]
  if (first && e.dle_doubling) {
    ++counters_.faults[static_cast<std::size_t>(Fault::kDleDoubling)];
    // Undouble a data DLE where the next byte cannot be read as anything
    // else; without one, a lone DLE goes before the first header byte.
    std::size_t at = end;
    for (std::size_t i = 0; i + 2 < end; ++i) {
      if (frame[i] == line::kDle && frame[i + 1] == line::kDle && frame[i + 2] != line::kDle &&
          frame[i + 2] != line::kEtx) {
        at = i;
        break;
      }
    }
    if (at < end)
      frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    else
      frame.insert(frame.begin(), line::kDle);
    // The BCC fits the bytes as sent: the DLE error is the only one.
    if (with_bcc) frame.back() = line::block_check(std::span(frame).first(frame.size() - 1));
    note("fault dle-doubling: a lone DLE in the block");
  }
  if (e.bad_bcc_left > 0) {
    --e.bad_bcc_left;
    ++counters_.faults[static_cast<std::size_t>(Fault::kBadBcc)];
    frame.back() = static_cast<std::uint8_t>(frame.back() ^ 0xFF);
    note("fault bad-bcc: the BCC goes out as " + hex({frame.back()}));
  }
  if (first && e.char_gap) {
    ++counters_.faults[static_cast<std::size_t>(Fault::kCharGap)];
    const milliseconds zvz = options_.line.zvz;
    const milliseconds gap = zvz + std::max(milliseconds(10), zvz / 10);
    const auto half = static_cast<std::ptrdiff_t>(frame.size() / 2);
    queue_output(std::vector<std::uint8_t>(frame.begin(), frame.begin() + half), true);
    // The pause runs from when the first half would have left a real line:
    // a partner that starts its timer after its own output has drained at
    // the baud rate sees it as long on a pseudo-terminal as on a wire.
    queue_output(std::vector<std::uint8_t>(frame.begin() + half, frame.end()), true,
                 std::max(line_free_at_, wire_free_at_) + gap);
    note("fault char-gap: " + std::to_string(gap.count()) + " ms in the middle of the block");
    return;
  }
  queue_output(frame, true);
}

void Simulator::drop_frame_tail() {
  const auto before = out_bytes_.size();
  std::erase_if(out_bytes_, [](const OutByte& b) { return b.frame; });
  if (out_bytes_.size() == before) return;
  line_free_at_ = out_bytes_.empty() ? now_ : std::max(now_, out_bytes_.back().due);
}

void Simulator::flush_output() {
  if (!port_->is_open()) return;
  std::vector<std::uint8_t> batch;
  while (!out_bytes_.empty() && out_bytes_.front().due <= now_) {
    batch.push_back(out_bytes_.front().byte);
    out_bytes_.pop_front();
  }
  if (batch.empty()) return;
  counters_.bytes_sent += batch.size();
  trace_.sent(batch, now_);
  if (trace_.on()) trace_flush_at_ = now_ + kTraceIdle;
  const line::IoResult r = port_->write(batch);
  if (r.status == line::IoStatus::kLineLost || r.status == line::IoStatus::kFailed) lost(r.reason);
}

bool Simulator::take_fault(Fault fault) {
  const auto index = static_cast<std::size_t>(fault);
  int& left = options_.scenario.faults[index];
  if (left > 0) {
    --left;
  } else if (storm_left_[index] > 0) {
    --storm_left_[index];
  } else if (chaos_ && chaos_->strikes(fault)) {
    storm_left_[index] = storm_length(fault) - 1;
  } else {
    return false;
  }
  // Frame faults and hang-ups are counted when they act; the rest here.
  if (fault != Fault::kBadBcc && fault != Fault::kDleDoubling && fault != Fault::kCharGap &&
      fault != Fault::kHangup && fault != Fault::kHangupWait)
    ++counters_.faults[index];
  return true;
}

// NAKs and silences come in storms, some long enough to use up every
// attempt of the host (or of ours, for a wrong BCC).
int Simulator::storm_length(Fault fault) {
  switch (fault) {
    case Fault::kNakStx:
    case Fault::kNoDle:
      return static_cast<int>(
          chaos_->between(1, static_cast<std::uint32_t>(options_.line.setup_attempts) + 1));
    case Fault::kNakBlock:
    case Fault::kBadBcc:
      return static_cast<int>(
          chaos_->between(1, static_cast<std::uint32_t>(options_.line.transmit_attempts) + 1));
    default:
      return 1;
  }
}

std::chrono::milliseconds Simulator::slow_delay() {
  const auto qvz = static_cast<std::uint32_t>(options_.line.qvz.count());
  if (!chaos_) return milliseconds(options_.scenario.slow_ms.value_or(qvz + qvz / 10));
  const std::uint32_t ms = chaos_->around(qvz);
  ++(ms < qvz ? counters_.slow_before : counters_.slow_after);
  return milliseconds(ms);
}

std::uint32_t Simulator::host_reaction_ms() const {
  return options_.scenario.host_reaction_ms.value_or(
      line::reaction_time_ms(static_cast<std::uint32_t>(options_.line.baud)));
}

// A telegram of ours for --chaos: SEND or FETCH of 1 to 64 words of DB1.
OwnTelegram Simulator::chaos_own() {
  OwnTelegram t = default_own_;
  t.fetch = chaos_->between(0, 1) == 1;
  t.count = static_cast<std::uint16_t>(chaos_->between(1, line::kMaxTelegramData / 2));
  return t;
}

void Simulator::log_ack(const AckedWrite& write) {
  if (ack_log_ != nullptr) std::fprintf(ack_log_, "%s\n", format_acked(write).c_str());
}

void Simulator::note(const std::string& text) {
  trace_.event(text, now_);
  if (options_.verbose) std::fprintf(stderr, "rk512_plcsim: %s\n", text.c_str());
}

void Simulator::print_counts(std::FILE* to) const {
  const Counters& c = counters_;
  std::fprintf(to,
               "received: %" PRIu64 " bytes, %" PRIu64 " blocks (%" PRIu64 " refused), %" PRIu64
               " FETCH, %" PRIu64 " SEND, %" PRIu64 " continuations, %" PRIu64
               " reactions (%" PRIu64 " unexpected), %" PRIu64 " bad telegrams\n",
               c.bytes_received, c.blocks_received, c.blocks_refused, c.fetch_received,
               c.send_received, c.continuations_received, c.reactions_received,
               c.reactions_unexpected, c.bad_telegrams);
  std::fprintf(to,
               "sent: %" PRIu64 " bytes, %" PRIu64 " blocks (%" PRIu64 " repeated, %" PRIu64
               " failed), %" PRIu64 " reactions (%" PRIu64 " with an error number), %" PRIu64
               " own telegrams (%" PRIu64 " unanswered)\n",
               c.bytes_sent, c.blocks_sent, c.blocks_repeated, c.blocks_failed, c.reactions_sent,
               c.errors_answered, c.own_sent, c.own_unanswered);
  if (const auto& chaos = options_.scenario.chaos) {
    std::fprintf(to,
                 "chaos: seed %" PRIu64 ", rate %g %%; late reactions %" PRIu64
                 " before and %" PRIu64 " after the host's reaction time of %" PRIu32
                 " ms; slow DLE %" PRIu64 " before and %" PRIu64 " after QVZ of %lld ms\n",
                 chaos->seed, chaos->rate_percent, c.late_before, c.late_after, host_reaction_ms(),
                 c.slow_before, c.slow_after, static_cast<long long>(options_.line.qvz.count()));
  }
  host_.print_counts(to);
  std::fprintf(to, "line: opened %" PRIu64 " times, lost %" PRIu64 " times; faults:", c.line_opened,
               c.line_lost);
  bool any = false;
  for (std::size_t i = 0; i < kFaultCount; ++i) {
    if (c.faults[i] == 0) continue;
    std::fprintf(to, "%s %s %" PRIu64, any ? "," : "", fault_name(static_cast<Fault>(i)),
                 c.faults[i]);
    any = true;
  }
  std::fprintf(to, "%s\n", any ? "" : " none");
  std::fflush(to);
}

}  // namespace rk512::plcsim
