// The library's side of the bridge, on the main thread alone (the client
// library is single-threaded and naps on SIGALRM): the server's segment
// attached, one poll job for each read group, one job for writes; every
// data set published, every failure published once as quality bad, set
// messages taken from the broker's queue and written one at a time.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker.h"
#include "config.h"
#include "values.h"

namespace rk512::mqtt {

// Points on a host block with a coordination flag carry the controller's own
// SENDs: one message per SEND, QoS 1, the next data set taken (a client
// fetch with the flag, which lets the controller send again) only after the
// broker has acknowledged the message of the one before (Broker::publish
// with a mid, Broker::delivered). Until then the flag stays set and the
// server refuses the controller's next SEND, which the controller retries:
// a broker away for a while loses nothing. plan_reads leaves these points
// out of the reads; carry_flags follows them, with a job each.

class Bridge {
 public:
  Bridge(const Config& config, Broker& broker);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Runs until *stop is set (by a signal handler), then releases the jobs
  // and detaches.
  void run(const volatile std::sig_atomic_t* stop);

  const std::vector<ReadGroup>& groups() const { return groups_; }
  // Jobs on the server: one per read group, one per flag point, one for writes.
  int jobs_needed() const;

 private:
  enum class Quality { kUnknown, kGood, kBad };
  struct Failure {
    std::string cause;
    int code = 0;
    int stat3964 = 0;
    int stat512 = 0;
  };
  struct PointState {
    nlohmann::ordered_json value;  // the last value read; null before the first
    Quality quality = Quality::kUnknown;
    Failure failure;  // while bad
    // What was last published, and when (steady ms).
    nlohmann::ordered_json sent_value;
    Quality sent_quality = Quality::kUnknown;
    std::int64_t sent_at = 0;
    std::uint64_t sent_connection = 0;  // the broker's connection it went out on
    bool set_ignored_logged = false;
    bool retained_set_logged = false;
  };
  struct Job {
    int record = -1;  // connection record (server number)
    int entry = -1;   // client job number
  };
  struct GroupState {
    Job job;
    std::vector<std::uint16_t> buffer;  // the poll writes it until the job is closed
  };
  // A flag point's fetch and the data set it took, until the broker has it.
  struct FlagState {
    std::size_t point = 0;
    Job job;
    std::vector<std::uint16_t> buffer;  // the fetch writes it until it is done
    bool fetching = false;
    bool pending = false;  // a data set taken (its flag cleared), not yet acknowledged
    bool sent = false;     // ... and handed to the broker as mid
    int mid = 0;
    std::string payload;
    std::int64_t retry_at = 0;  // steady ms: a failed fetch is started again then
  };
  struct Write {
    std::size_t point;
    std::vector<std::uint16_t> words;
  };

  // Link to the server.
  void attach();
  void lose_link(const Failure& why, bool server_alive);
  void detach(bool release);
  bool check_server(Failure* why);
  void look_at_groups();
  void carry_flags();
  bool start_fetch(FlagState& f);
  void follow_write();
  void start_write();

  // Broker.
  void handle(const Inbound& message);
  void answer(std::size_t point, bool ok, const Failure& why);
  // Publishes the point's state: bad once when it turns bad; good at every
  // data set, or for on_change points when the value changed, the point
  // was bad, or the heartbeat is due; with force always.
  void publish(std::size_t point, std::int64_t unix_ms, std::int64_t now, bool force);
  void fail_points(const std::vector<std::size_t>& points, const Failure& why);
  void publish_line_status();

  Job take_job(int bufsize, Failure* why);

  const Config& config_;
  Broker& broker_;
  std::vector<ReadGroup> groups_;
  std::vector<GroupState> group_state_;
  std::vector<FlagState> flags_;
  std::vector<PointState> points_;
  std::map<std::string, std::size_t> by_name_;
  int write_words_ = 0;  // the largest writable point

  bool attached_ = false;
  std::vector<int> records_;  // attached connection records
  Job write_job_;
  int segment_id_ = -1;
  pid_t server_pid_ = 0;
  bool outage_logged_ = false;
  Failure last_failure_{"not attached yet", 0, 0, 0};
  std::int64_t next_attach_ = 0;
  std::int64_t next_check_ = 0;
  std::int64_t next_status_ = 0;
  std::uint64_t connections_seen_ = 0;
  int look_ms_ = 10;

  std::deque<Write> writes_;
  bool write_running_ = false;
  std::size_t write_point_ = 0;
  std::vector<std::uint16_t> write_words_sent_;
  std::int64_t write_deadline_ = 0;
};

}  // namespace rk512::mqtt
