// The controller simulator's loop: one thread owns the line's descriptor,
// the 3964R engine, the real timers and the simulated controller's program,
// and puts the scenario's faults in between. With --baud-pace the bytes go
// out at the line's rate against absolute deadlines, and received bytes are
// taken no faster than the line could bring them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chaos.h"
#include "engine_3964r.h"
#include "host_traffic.h"
#include "line_trace.h"
#include "plc_memory.h"
#include "plc_partner.h"
#include "plc_ports.h"
#include "plcsim_options.h"
#include "transport.h"

namespace rk512::plcsim {

struct Counters {
  // Received.
  std::uint64_t bytes_received = 0;
  std::uint64_t blocks_received = 0;
  std::uint64_t blocks_refused = 0;  // answered NAK (BCC, DLE, gap, ...)
  std::uint64_t fetch_received = 0;
  std::uint64_t send_received = 0;
  std::uint64_t continuations_received = 0;
  std::uint64_t reactions_received = 0;    // to our own telegrams
  std::uint64_t reactions_unexpected = 0;  // that nobody waited for
  std::uint64_t bad_telegrams = 0;
  // Sent.
  std::uint64_t bytes_sent = 0;
  std::uint64_t blocks_sent = 0;      // acknowledged by the host
  std::uint64_t blocks_repeated = 0;  // needed more than one transmission
  std::uint64_t blocks_failed = 0;
  std::uint64_t reactions_sent = 0;
  std::uint64_t errors_answered = 0;  // reactions with an error number
  std::uint64_t own_sent = 0;
  std::uint64_t own_unanswered = 0;
  // The line and the faults.
  std::uint64_t line_opened = 0;
  std::uint64_t line_lost = 0;
  std::uint64_t faults[kFaultCount] = {};
  // Where the late answers of --chaos fell: before or after the host's
  // reaction time (late), before or after QVZ (slow-dle, slow-end-dle).
  std::uint64_t late_before = 0;
  std::uint64_t late_after = 0;
  std::uint64_t slow_before = 0;
  std::uint64_t slow_after = 0;
};

class Simulator {
 public:
  using Clock = std::chrono::steady_clock;

  // signal_fd: a signalfd for SIGTERM, SIGINT (end) and SIGUSR1 (counts);
  // out: where the readiness lines and the counts go.
  Simulator(const PlcsimOptions& options, Memory* memory, std::FILE* out, int signal_fd);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the trace and the line; false with the reason.
  bool start(std::string* error);
  // Runs until SIGTERM or SIGINT.
  void run();
  // Closes the line (and removes the --pty link).
  void finish();

  void print_counts(std::FILE* to) const;
  const Counters& counters() const { return counters_; }
  const HostTraffic& host_traffic() const { return host_; }

 private:
  using TimePoint = Clock::time_point;
  enum class BlockKind : std::uint8_t { kReaction, kOwn, kHost };

  struct OutByte {
    std::uint8_t byte;
    TimePoint due;
    bool frame;  // part of a block's payload: dropped when the partner aborts it
  };
  struct InChar {
    line::LineChar c;
    TimePoint due;
  };
  struct Outgoing {
    BlockKind kind = BlockKind::kReaction;
    std::vector<std::uint8_t> payload;
    std::uint8_t error = 0;
    TimePoint not_before{};
    bool late = false;  // goes first when the host next bids for the line
  };
  struct InEngine {
    BlockKind kind = BlockKind::kReaction;
    std::uint8_t error = 0;
    bool dle_doubling = false;
    bool char_gap = false;
    bool frame_written = false;
    int bad_bcc_left = 0;  // transmissions still to go out with a wrong BCC
  };
  enum class OwnState : std::uint8_t { kNone, kQueued, kSending, kAwaiting };

  // The line.
  bool open_line(std::string* error);
  void read_line(short revents);
  void close_port();
  void line_gone();
  // Our end closes for a while; fault is what is counted (hangup, hangup-wait).
  void hang_up(Fault fault);
  void come_back();
  void lost(const std::string& reason);

  // Work that is due.
  void step();
  void deliver(const line::LineChar& c);
  bool host_bids();
  void fire_timer();
  void hand_over(Outgoing block);
  void run(const line::Actions& actions, bool frame_write);
  void received(const std::vector<std::uint8_t>& payload);
  void delivered(const line::Action& a);
  void send_failed(const line::Action& a);
  void own_tick();
  void queue_own(const OwnTelegram& own);
  // The jobs on the host's blocks: one starts when due and nothing of ours
  // is on the line; held, only when the host's command gives the moment.
  void host_tick();
  bool start_host_job(bool held);
  void host_reaction(const line::Telegram& reaction);
  // No telegram of ours (own or host job) is on its way or waits.
  bool active_idle() const { return own_state_ == OwnState::kNone && !host_.in_flight(); }

  // Output.
  // not_before: the first byte goes no earlier (after a fault's pause).
  void queue_output(const std::vector<std::uint8_t>& bytes, bool frame,
                    std::optional<TimePoint> not_before = std::nullopt);
  // A transmission of the block in the engine, with the faults it was given.
  void queue_frame(std::vector<std::uint8_t> frame, bool first);
  void drop_frame_tail();
  void flush_output();

  // Whether fault acts at this occurrence: the scenario's --fault counts
  // first, then a storm of --chaos under way, then a fresh draw.
  bool take_fault(Fault fault);
  int storm_length(Fault fault);
  // How late a slow DLE goes out, counted before or after QVZ.
  std::chrono::milliseconds slow_delay();
  std::uint32_t host_reaction_ms() const;
  OwnTelegram chaos_own();
  void log_ack(const AckedWrite& write);
  void note(const std::string& text);  // the trace, and standard error with --verbose
  std::optional<TimePoint> next_wake() const;
  const OwnTelegram& own_telegram() const;

  PlcsimOptions options_;
  Memory* memory_;
  std::FILE* out_;
  int signal_fd_;

  std::unique_ptr<line::Transport> port_;
  PtyTransport* pty_ = nullptr;        // port_ when --pty
  TcpListenTransport* tcp_ = nullptr;  // port_ when --listen
  line::Engine3964r engine_;
  Partner partner_;
  line::LineTrace trace_;
  Clock::duration char_time_;
  TimePoint now_;
  bool stop_ = false;

  std::deque<OutByte> out_bytes_;
  TimePoint line_free_at_{};
  std::deque<InChar> in_chars_;
  TimePoint rx_free_at_{};
  // When the line would be free had every byte, both ways, taken its time
  // on a wire: also without pacing, the partner may count its time so.
  TimePoint wire_free_at_{};
  std::optional<TimePoint> timer_due_;
  line::TimerId timer_id_ = line::TimerId::kAck;
  std::uint32_t timer_ms_ = 0;

  std::deque<Outgoing> tx_queue_;
  std::optional<InEngine> in_engine_;
  std::optional<TimePoint> down_until_;  // the line is away until then
  std::optional<TimePoint> trace_flush_at_;

  OwnTelegram default_own_;
  OwnTelegram own_in_flight_;  // the telegram own_state_ is about
  OwnState own_state_ = OwnState::kNone;
  std::optional<TimePoint> next_own_at_;
  TimePoint own_deadline_{};

  std::optional<ChaosDraws> chaos_;
  std::array<int, kFaultCount> storm_left_{};
  // Set while the engine answers the host: its DLE goes out this much later.
  std::optional<std::chrono::milliseconds> slow_dle_;
  std::optional<TimePoint> hangup_at_;  // hangup-wait: our end closes then
  std::FILE* ack_log_ = nullptr;

  HostTraffic host_;
  bool host_awaiting_ = false;  // the host's reaction to our telegram
  TimePoint host_deadline_{};
  TimePoint host_started_{};  // the first telegram of the job in flight handed over
  std::FILE* host_log_ = nullptr;

  Counters counters_;
};

}  // namespace rk512::plcsim
