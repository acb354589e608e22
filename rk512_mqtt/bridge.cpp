/*
 * Carries values between an RK512 server's shared memory and an MQTT broker, in one polling loop.
 * Each pass attaches if needed, looks at the polled groups, moves the flag points along, follows
 * the running write, starts the next one and then waits for a set message. Network and server
 * failures meet in lose_link, which gives up all jobs, marks all points bad and schedules the next
 * attach. Points, flags, the write queue and the attached state are shared by these steps without
 * a lock, so they belong to the thread that calls run.
 */
#include "bridge.h"

#include <sys/ipc.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cause.h"
#include "log.h"
#include "rk512_client.h"
#include "rk512_shm_layout.h"
#include "status.h"

namespace rk512::mqtt {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kEntriesPerRecord = 10;
// Bounds the opening of a record or a job in seconds, while the release timeout below applies on
// detaching from a server that can still answer.
constexpr int kSetupTimeoutS = 5;
constexpr int kReleaseTimeoutS = 1;
// Milliseconds between attempts to attach, and also the pause before a failed fetch of a flag
// point is started again.
constexpr int kAttachRetryMs = 1000;
constexpr int kServerCheckMs = 1000;
// A data set later than its raster plus this is no answer: the server is stuck.
constexpr int kPollSlackS = 30;
// A write not done in this time (a slow line retries for long) ends the link.
constexpr int kWriteTimeoutS = 30;
// Counts waiting writes only: the running one has already left the queue.
constexpr std::size_t kWriteQueueLimit = 100;
// Polls and writes pass this pair because no flag belongs to them; flag points pass their own byte
// and bit.
constexpr unsigned char kNoFlagByte = 255;
constexpr unsigned char kNoFlagBit = 15;

// Deadlines and intervals use this clock because setting the system time does not move it. The
// timestamps in messages come from unix_ms_now instead. 12 s and 345678901 ns give 12345.
std::int64_t steady_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Codes after which the link is gone, not just one data set.
bool link_level(int code) {
  // Every code but these three ends the link, success codes included, so callers must sort out the
  // good results before they ask.
  return code != RK512_FETCH_FAILED && code != RK512_WRITE_FAILED && code != RK512_POLL_FAILED;
}

// The segment's key of the rc-file, as the library finds it.
bool segment_key(const std::string& rc_file, key_t* key, std::string* key_path, int* code,
                 std::string* cause) {
  std::string refusal;
  const int read = tool::read_key_path(rc_file, key_path, &refusal);
  if (read != 0) {
    *code = read;
    *cause = setup_cause(read) + (refusal.empty() ? "" : ": " + refusal);
    return false;
  }
  *key = key_path->empty() ? static_cast<key_t>(-1) : ftok(key_path->c_str(), shm::kKeyProjectId);
  // An empty path and a failed ftok both end as -1, so one test catches both, and the cause tells
  // them apart by the path. ftok needs the file to exist.
  if (*key == static_cast<key_t>(-1)) {
    *code = RK512_NO_SEGMENT;
    *cause = key_path->empty()
                 ? "the rc-file names no key path (SHMNAME, PORT)"
                 : "no key from " + *key_path + ": " + std::strerror(errno) + " (no server runs)";
    return false;
  }
  return true;
}

}  // namespace

// Sizes every buffer before a job exists. The jobs are given pointers into these buffers and the
// results are decoded from them, so no buffer may be resized while its job runs.
Bridge::Bridge(const Config& config, Broker& broker)
    : config_(config), broker_(broker), groups_(plan_reads(config.points)) {
  group_state_.resize(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g)
    group_state_[g].buffer.assign(static_cast<std::size_t>(groups_[g].words), 0);
  points_.resize(config.points.size());
  // Flag points count here too. A raster of 100 ms gives a look every 5 ms; 30 ms would give 1 and
  // is raised to 2; 1000 ms would give 50 and is cut to 20.
  int smallest_raster = 1000;
  for (std::size_t i = 0; i < config.points.size(); ++i) {
    const Point& p = config.points[i];
    // Where a name occurs twice, set messages reach the later point.
    by_name_[p.name] = i;
    // One job serves all writes, so it must hold the longest writable point. Zero means that
    // nothing is writable and no job for writes is opened.
    if (p.writable) write_words_ = std::max(write_words_, p.words());
    if (p.flag) {
      FlagState f;
      f.point = i;
      f.buffer.assign(static_cast<std::size_t>(p.words()), 0);
      flags_.push_back(std::move(f));
    }
    smallest_raster = std::min(smallest_raster, p.raster_ms);
  }
  // Each look costs a few loads per job: often enough that a data set waits
  // a twentieth of the raster at most.
  look_ms_ = std::clamp(smallest_raster / 20, 2, 20);
}

Bridge::~Bridge() {
  if (attached_) detach(true);
}

// One job for each read group, one for each flag point, and a single one shared by all writes: 9
// groups, 2 flags and a writable point need 12.
int Bridge::jobs_needed() const {
  return static_cast<int>(groups_.size() + flags_.size()) + (write_words_ > 0 ? 1 : 0);
}

// ---- the link to the server ---------------------------------------------------------

Bridge::Job Bridge::take_job(int bufsize, Failure* why) {
  // Fills the opened records in order, passing over full ones. An error while opening ends the
  // search instead of trying the next record. Callers recognise a failure by the negative entry of
  // the returned job.
  for (const int record : records_) {
    int used = 0;
    const rk512_cstruct* r = getserver(record);
    for (const rk512_cauftr& entry : r->auftr)
      if (entry.shm_auftr_nr >= 0) ++used;
    if (used >= kEntriesPerRecord) continue;
    const int entry = rk512m_open_auftr(record, bufsize, kSetupTimeoutS);
    if (entry < 0) {
      *why = Failure{"opening a job: " + setup_cause(entry), entry, 0, 0};
      return Job{};
    }
    return Job{record, entry};
  }
  *why = Failure{"no free client job entry", RK512_NO_FREE_ENTRY, 0, 0};
  return Job{};
}

// Takes everything in order: key, snapshot, records, then jobs. Failures before the first record
// is opened pass false to lose_link, as there is nothing to release; later ones pass true, so that
// what was taken so far is given back.
void Bridge::attach() {
  Failure why;
  key_t key = -1;
  std::string key_path;
  if (!segment_key(config_.link.rc_file, &key, &key_path, &why.code, &why.cause)) {
    lose_link(why, false);
    return;
  }
  tool::Snapshot snapshot;
  std::string error;
  switch (tool::take_snapshot(key, &snapshot, &error)) {
    case tool::Look::kNoSegment:
      lose_link(Failure{setup_cause(RK512_NO_SEGMENT), RK512_NO_SEGMENT, 0, 0}, false);
      return;
    case tool::Look::kFailed:
      lose_link(Failure{"the segment of " + key_path + ": " + error, RK512_NO_SEGMENT, 0, 0},
                false);
      return;
    case tool::Look::kTaken:
      break;
  }
  // A segment can outlive its server, so finding one is not enough. Stopping here keeps the opens
  // below from being tried on a server that is stopping or gone.
  if (snapshot.state != tool::ServerState::kRunning) {
    lose_link(
        snapshot.state == tool::ServerState::kShuttingDown
            ? Failure{setup_cause(RK512_SHUTDOWN), RK512_SHUTDOWN, 0, 0}
            : Failure{"the server is gone (its segment is left behind)", RK512_NO_SEGMENT, 0, 0},
        false);
    return;
  }

  // Rounds up to whole records: 12 jobs give (12 + 9) / 10 = 2. The numbers wrap at 10, so with
  // server_nr 9 the second record is 0.
  const int records = (jobs_needed() + kEntriesPerRecord - 1) / kEntriesPerRecord;
  for (int k = 0; k < records; ++k) {
    const int record = (config_.link.server_nr + k) % 10;
    const int rc = rk512m_open_shm(record, config_.link.rc_file.c_str(), kSetupTimeoutS);
    if (rc != RK512_OK) {
      lose_link(Failure{setup_cause(rc), rc, 0, 0}, true);
      return;
    }
    // Listed only once opened, since detach closes exactly the records in this list.
    records_.push_back(record);
  }
  attached_ = true;  // from here on detach() releases what was taken
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const ReadGroup& group = groups_[g];
    GroupState& state = group_state_[g];
    state.job = take_job(2 * group.words, &why);
    if (state.job.entry < 0) {
      lose_link(why, true);
      return;
    }
    unsigned char s3964 = 0, s512 = 0;
    // The raster is rounded up to whole seconds before the slack is added: 1500 ms gives 2 + 30 =
    // 32 s.
    const int timeout_s = (group.raster_ms + 999) / 1000 + kPollSlackS;
    // Started once here; look_at_groups then picks up one data set after another from the same
    // buffer without starting the poll again.
    const int rc = rkm_poll(state.job.record, static_cast<unsigned char>(state.job.entry),
                            state.buffer.data(), group.dwtyp, group.dbnr, group.dw, group.words,
                            kNoFlagByte, kNoFlagBit, 0, timeout_s, &s3964, &s512, group.raster_ms);
    if (rc != RK512_OK) {
      lose_link(Failure{"starting a poll: " + transfer_cause(rc, s3964, s512), rc, s3964, s512},
                true);
      return;
    }
  }
  // Only the jobs are opened here. carry_flags starts the fetches, because a data set kept from
  // before an outage must reach the broker first.
  for (FlagState& f : flags_) {
    f.job = take_job(static_cast<int>(2 * f.buffer.size()), &why);
    if (f.job.entry < 0) {
      lose_link(why, true);
      return;
    }
  }
  if (write_words_ > 0) {
    write_job_ = take_job(2 * write_words_, &why);
    if (write_job_.entry < 0) {
      lose_link(why, true);
      return;
    }
  }
  // These come from the snapshot taken before the jobs were opened, so a server replaced in the
  // meantime shows as a difference at the next check.
  segment_id_ = snapshot.segment_id;
  server_pid_ = snapshot.server_pid;
  next_check_ = steady_ms() + kServerCheckMs;
  log_line(
      "attached to the server pid %d (key path %s, segment %d): %zu poll job%s, %zu flag "
      "job%s%s",
      static_cast<int>(server_pid_), key_path.c_str(), segment_id_, groups_.size(),
      groups_.size() == 1 ? "" : "s", flags_.size(), flags_.size() == 1 ? "" : "s",
      write_words_ > 0 ? " and a job for writes" : "");
  outage_logged_ = false;
}

void Bridge::detach(bool release) {
  // Without a server to answer, a release would wait out its timeout: the
  // blocks are left to the next server, which wipes them.
  for (const int record : records_) rk512m_close_shm(record, release ? kReleaseTimeoutS : 0);
  records_.clear();
  for (GroupState& state : group_state_) state.job = Job{};
  // A data set already taken stays pending: its flag is cleared, the
  // controller will not send it again.
  for (FlagState& f : flags_) {
    // With fetching cleared, carry_flags starts a new fetch on the new job after the next attach.
    f.job = Job{};
    f.fetching = false;
  }
  write_job_ = Job{};
  attached_ = false;
  const Failure lost{"the link to the server was lost before the write", RK512_JOB_NOT_OPEN, 0, 0};
  // The running write is answered first, then the waiting ones in their order. Callers that have
  // already answered a write clear write_running_ before they lose the link, or it would be
  // answered twice here.
  if (write_running_) answer(write_point_, false, lost);
  write_running_ = false;
  while (!writes_.empty()) {
    answer(writes_.front().point, false, lost);
    writes_.pop_front();
  }
}

// Also runs after each failed attempt to attach. The log line appears once for each outage, and
// publish holds back repeated bad states, so retrying every second stays quiet. server_alive
// decides whether the release waits for the server.
void Bridge::lose_link(const Failure& why, bool server_alive) {
  if (!outage_logged_)
    log_line("no link to the server of %s: %s; trying again every %d s",
             config_.link.rc_file.c_str(), why.cause.c_str(), kAttachRetryMs / 1000);
  outage_logged_ = true;
  last_failure_ = why;
  // attach can fail with some records open but attached_ still false, so the list is tested as
  // well.
  if (attached_ || !records_.empty()) detach(server_alive);
  std::vector<std::size_t> all(points_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  fail_points(all, why);
  next_attach_ = steady_ms() + kAttachRetryMs;
}

// The server that was attached still runs, and still under the same segment.
bool Bridge::check_server(Failure* why) {
  // The key is worked out afresh from the rc-file, so a changed key path is noticed too. Both
  // segment and pid must match, as a restarted server knows nothing of the jobs opened with the
  // earlier one.
  key_t key = -1;
  std::string key_path;
  if (!segment_key(config_.link.rc_file, &key, &key_path, &why->code, &why->cause)) return false;
  tool::Snapshot snapshot;
  std::string error;
  const tool::Look look = tool::take_snapshot(key, &snapshot, &error);
  if (look == tool::Look::kTaken && snapshot.state == tool::ServerState::kRunning &&
      snapshot.segment_id == segment_id_ && snapshot.server_pid == server_pid_)
    return true;
  if (look == tool::Look::kTaken && snapshot.state == tool::ServerState::kShuttingDown)
    *why = Failure{setup_cause(RK512_SHUTDOWN), RK512_SHUTDOWN, 0, 0};
  else if (look == tool::Look::kTaken && snapshot.state == tool::ServerState::kRunning)
    *why = Failure{"another server took the segment over", RK512_BLOCK_LOST, 0, 0};
  else
    *why = Failure{"the server is gone", RK512_NO_SEGMENT, 0, 0};
  return false;
}

void Bridge::look_at_groups() {
  for (std::size_t g = 0; g < groups_.size() && attached_; ++g) {
    GroupState& state = group_state_[g];
    unsigned char funktion = 0, s3964 = 0, s512 = 0;
    const int rc = rkm_control(state.job.record, static_cast<unsigned char>(state.job.entry),
                               &funktion, &s3964, &s512, 0);
    // Nothing new since the last look.
    if (rc == RK512_OK) continue;
    if (rc == RK512_POLL_DATA) {
      // One pair of times for the whole group, as its points arrived in one data set.
      const std::int64_t ts = unix_ms_now();
      const std::int64_t now = steady_ms();
      for (const std::size_t i : groups_[g].points) {
        const Point& p = config_.points[i];
        // The buffer begins at the group's first data word: a point at word 14 in a group from
        // word 10 is decoded from offset 4.
        points_[i].value = decode(p, state.buffer.data() + (p.dw - groups_[g].dw));
        points_[i].quality = Quality::kGood;
        publish(i, ts, now, false);
      }
      continue;
    }
    const Failure why{transfer_cause(rc, s3964, s512), rc, s3964, s512};
    if (link_level(rc)) {
      // At a shutdown the server waits for its clients to detach: at once.
      lose_link(why, rc != RK512_SHUTDOWN);
      return;
    }
    // Only this group's points turn bad. The job is kept and looked at again in the next pass.
    fail_points(groups_[g].points, why);
  }
}

// ---- flag points ------------------------------------------------------------------

bool Bridge::start_fetch(FlagState& f) {
  const Point& p = config_.points[f.point];
  unsigned char s3964 = 0, s512 = 0;
  // No timeout: the controller sends when it sends. A fetch given up by a
  // timeout could race the server handing the set over, and lose it.
  const int rc =
      rkm_fetch_strt(f.job.record, static_cast<unsigned char>(f.job.entry), f.buffer.data(),
                     p.dwtyp, p.dbnr, p.dw, p.words(), static_cast<unsigned char>(p.flag->byte),
                     static_cast<unsigned char>(p.flag->bit), 0, 0, &s3964, &s512);
  if (rc == RK512_OK) {
    f.fetching = true;
    return true;
  }
  const Failure why{"starting a fetch: " + transfer_cause(rc, s3964, s512), rc, s3964, s512};
  if (link_level(rc)) {
    lose_link(why, rc != RK512_SHUTDOWN);
  } else {
    fail_points({f.point}, why);
    // Without this pause a fetch that fails at once would be started again at every look.
    f.retry_at = steady_ms() + kAttachRetryMs;
  }
  return false;
}

// Each flag point goes round a cycle: fetch, keep the payload as pending, publish, wait for
// delivery, fetch again. The next fetch waits for the delivery, so a data set is never replaced by
// a newer one before the broker has it.
void Bridge::carry_flags() {
  for (FlagState& f : flags_) {
    // start_fetch may have lost the link for the point before, which leaves the remaining jobs
    // closed.
    if (!attached_) return;
    const Point& p = config_.points[f.point];
    PointState& s = points_[f.point];
    if (f.pending) {
      if (!f.sent) {
        int mid = 0;
        const std::uint64_t connection = broker_.connections();
        // QoS 1 whatever the configuration says, because QoS 0 brings no acknowledgement that
        // delivered could wait for.
        if (!broker_.publish(config_.broker.prefix + "/" + p.name, f.payload, 1, p.retain, &mid))
          continue;  // the broker is away: the controller waits on the flag
        f.sent = true;
        f.mid = mid;
        s.sent_connection = connection;
        s.sent_quality = Quality::kGood;
        s.sent_value = s.value;
        s.sent_at = steady_ms();
      }
      if (!broker_.delivered(f.mid)) continue;
      // No continue here: the next fetch can start in this same pass.
      f.pending = false;
      f.sent = false;
    }
    if (!f.fetching) {
      if (steady_ms() >= f.retry_at) start_fetch(f);
      continue;
    }
    unsigned char funktion = 0, s3964 = 0, s512 = 0;
    const int rc = rkm_control(f.job.record, static_cast<unsigned char>(f.job.entry), &funktion,
                               &s3964, &s512, 0);
    if (rc == RK512_OK) continue;
    // Any result but RK512_OK ends the fetch, good or bad, so this is cleared before the cases are
    // told apart.
    f.fetching = false;
    if (rc == RK512_FETCH_DONE) {
      s.value = decode(p, f.buffer.data());
      s.quality = Quality::kGood;
      // The text is built once and kept, so a data set sent late still bears the time at which it
      // was taken.
      Json out;
      out["ts"] = rfc3339_ms(unix_ms_now());
      out["value"] = s.value;
      out["quality"] = "good";
      f.payload = out.dump();
      // Set before the first attempt to publish: if the broker refuses, the next pass tries again
      // with the same payload.
      f.pending = true;
      int mid = 0;
      const std::uint64_t connection = broker_.connections();
      if (broker_.publish(config_.broker.prefix + "/" + p.name, f.payload, 1, p.retain, &mid)) {
        f.sent = true;
        f.mid = mid;
        s.sent_connection = connection;
        s.sent_quality = Quality::kGood;
        s.sent_value = s.value;
        s.sent_at = steady_ms();
      }
      continue;
    }
    const Failure why{transfer_cause(rc, s3964, s512), rc, s3964, s512};
    if (link_level(rc)) {
      lose_link(why, rc != RK512_SHUTDOWN);
      return;
    }
    fail_points({f.point}, why);
    f.retry_at = steady_ms() + kAttachRetryMs;
  }
}

// ---- writes --------------------------------------------------------------------------

void Bridge::start_write() {
  // One write at a time, which keeps the writes in the order in which their messages came.
  if (write_running_ || writes_.empty() || !attached_) return;
  // A copy, since pop_front destroys the element.
  const Write w = writes_.front();
  writes_.pop_front();
  const Point& p = config_.points[w.point];
  unsigned char s3964 = 0, s512 = 0;
  const int rc = rkm_write_prio_strt(
      write_job_.record, static_cast<unsigned char>(write_job_.entry), w.words.data(), p.dwtyp,
      p.dbnr, p.dw, p.words(), kNoFlagByte, kNoFlagBit, 0, kWriteTimeoutS, &s3964, &s512);
  if (rc != RK512_OK) {
    const Failure why{transfer_cause(rc, s3964, s512), rc, s3964, s512};
    // The write has left the queue and write_running_ is still false, so a lost link does not
    // answer it a second time.
    answer(w.point, false, why);
    if (link_level(rc)) lose_link(why, rc != RK512_SHUTDOWN);
    return;
  }
  write_running_ = true;
  write_point_ = w.point;
  // Kept for answer, which reports the value decoded from the words that were sent.
  write_words_sent_ = w.words;
  write_deadline_ = steady_ms() + kWriteTimeoutS * 1000;
}

void Bridge::follow_write() {
  if (!write_running_ || !attached_) return;
  unsigned char funktion = 0, s3964 = 0, s512 = 0;
  const int rc = rkm_control(write_job_.record, static_cast<unsigned char>(write_job_.entry),
                             &funktion, &s3964, &s512, 0);
  if (rc == RK512_OK) {
    // Still running. Past the deadline the link is given up, which closes the job together with
    // its unfinished write.
    if (steady_ms() < write_deadline_) return;
    const Failure why{"the write was not done within " + std::to_string(kWriteTimeoutS) + " s",
                      RK512_TIMEOUT, 0, 0};
    write_running_ = false;
    answer(write_point_, false, why);
    lose_link(why, true);
    return;
  }
  write_running_ = false;
  if (rc == RK512_WRITE_DONE) {
    answer(write_point_, true, Failure{});
    return;
  }
  const Failure why{transfer_cause(rc, s3964, s512), rc, s3964, s512};
  answer(write_point_, false, why);
  if (link_level(rc)) lose_link(why, rc != RK512_SHUTDOWN);
}

// ---- messages ------------------------------------------------------------------------

void Bridge::handle(const Inbound& message) {
  const std::string& prefix = config_.broker.prefix;
  static const std::string kSet = "/set";
  const std::string& t = message.topic;
  // The topic must be prefix, slash, a name of at least one character, and /set. With the prefix
  // plant, plant/tank/set has 14 characters, more than 5 + 1 + 4, and leaves tank; plant//set has
  // just 10 and is dropped.
  if (t.size() <= prefix.size() + 1 + kSet.size() || t.compare(0, prefix.size(), prefix) != 0 ||
      t[prefix.size()] != '/' || t.compare(t.size() - kSet.size(), kSet.size(), kSet) != 0)
    return;
  const std::string name = t.substr(prefix.size() + 1, t.size() - prefix.size() - 1 - kSet.size());
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) return;
  const std::size_t i = found->second;
  const Point& p = config_.points[i];
  if (!p.writable) {
    if (!points_[i].set_ignored_logged)
      log_line("point %s is not writable: its set messages are ignored", p.name.c_str());
    points_[i].set_ignored_logged = true;
    return;
  }
  // A retained set would be written again at every connection of the
  // bridge: only sets as they are sent count.
  if (message.retained) {
    if (!points_[i].retained_set_logged)
      log_line("point %s: retained set messages are ignored; publish sets without retain",
               p.name.c_str());
    points_[i].retained_set_logged = true;
    return;
  }
  std::string cause;
  const auto words = encode_payload(p, message.payload, &cause);
  if (!words) {
    // The code 0 marks a refusal by the bridge itself, for which answer leaves out the result and
    // status numbers.
    answer(i, false, Failure{"refused: " + cause, 0, 0, 0});
    return;
  }
  // Refused at once instead of queued, so that an old value is not written when the link returns.
  if (!attached_) {
    answer(i, false,
           Failure{"no link to the server: " + last_failure_.cause, last_failure_.code, 0, 0});
    return;
  }
  if (writes_.size() >= kWriteQueueLimit) {
    answer(
        i, false,
        Failure{"refused: " + std::to_string(kWriteQueueLimit) + " writes wait already", 0, 0, 0});
    return;
  }
  writes_.push_back(Write{i, *words});
}

// ok may be true only for the write that follow_write has just seen done, because the value is
// taken from write_words_sent_ and not from the point.
void Bridge::answer(std::size_t point, bool ok, const Failure& why) {
  const Point& p = config_.points[point];
  Json out;
  out["ts"] = rfc3339_ms(unix_ms_now());
  out["ok"] = ok;
  if (ok) {
    out["value"] = decode(p, write_words_sent_.data());
  } else {
    out["cause"] = why.cause;
    if (why.code != 0) {
      out["result"] = why.code;
      out["stat3964"] = why.stat3964;
      out["stat512"] = why.stat512;
    }
  }
  broker_.publish(config_.broker.prefix + "/" + p.name + "/set/result", out.dump(), 1, false);
}

void Bridge::fail_points(const std::vector<std::size_t>& list, const Failure& why) {
  const std::int64_t ts = unix_ms_now();
  const std::int64_t now = steady_ms();
  for (const std::size_t i : list) {
    // The last value stays in place, so the bad message still carries it.
    points_[i].quality = Quality::kBad;
    points_[i].failure = why;
    publish(i, ts, now, false);
  }
}

// Sends a point's state if it differs from what was last sent, or always with force. A good value
// goes out again unless on_change is set and the value is the same; then only the heartbeat
// repeats it, with 60 s after 60000 ms.
void Bridge::publish(std::size_t i, std::int64_t ts, std::int64_t now, bool force) {
  PointState& s = points_[i];
  const Point& p = config_.points[i];
  // Neither data nor a failure has been seen yet, so there is nothing to tell.
  if (s.quality == Quality::kUnknown) return;
  if (!force && s.sent_quality == s.quality) {
    // Bad once for each outage, whatever its causes meanwhile.
    if (s.quality == Quality::kBad) return;
    if (s.quality == Quality::kGood && p.on_change && s.sent_value == s.value &&
        !(p.heartbeat_s > 0 && now - s.sent_at >= 1000LL * p.heartbeat_s))
      return;
  }
  Json out;
  out["ts"] = rfc3339_ms(ts);
  out["value"] = s.value;
  if (s.quality == Quality::kGood) {
    out["quality"] = "good";
  } else {
    out["quality"] = "bad";
    out["cause"] = s.failure.cause;
    out["result"] = s.failure.code;
    out["stat3964"] = s.failure.stat3964;
    out["stat512"] = s.failure.stat512;
  }
  // Read before publishing. If the connection changes in between, the point bears the older number
  // and run sends it once more, rather than leaving it out.
  const std::uint64_t connection = broker_.connections();
  if (!broker_.publish(config_.broker.prefix + "/" + p.name, out.dump(), config_.broker.qos,
                       p.retain))
    return;  // published afresh once the broker is back
  // Recorded only after the broker took the message; otherwise the state still counts as unsent.
  s.sent_connection = connection;
  s.sent_quality = s.quality;
  s.sent_value = s.value;
  s.sent_at = now;
}

void Bridge::publish_line_status() {
  key_t key = -1;
  std::string key_path, cause;
  int code = 0;
  std::string text;
  if (!segment_key(config_.link.rc_file, &key, &key_path, &code, &cause)) {
    Json out;
    out["state"] = "unknown";
    out["cause"] = cause;
    text = out.dump();
  } else {
    tool::Snapshot snapshot;
    std::string error;
    // Only a failed look is unknown. A missing segment is a finding of its own and goes to
    // status_json.
    if (tool::take_snapshot(key, &snapshot, &error) == tool::Look::kFailed) {
      Json out;
      out["state"] = "unknown";
      out["cause"] = error;
      text = out.dump();
    } else {
      text = tool::status_json(snapshot, key_path);
    }
  }
  broker_.publish(config_.broker.prefix + "/status/line", text, config_.broker.qos, false);
}

// ---- the loop ------------------------------------------------------------------------

void Bridge::run(const volatile std::sig_atomic_t* stop) {
  while (*stop == 0) {
    std::int64_t now = steady_ms();
    const std::uint64_t connections = broker_.connections();
    if (connections != connections_seen_) {
      // A new connection: every point afresh that was last published on an
      // earlier one (the broker may have lost its retained messages), and
      // the line's status at once.
      connections_seen_ = connections;
      const std::int64_t ts = unix_ms_now();
      // A flag point's data set goes out once, on its own path: only its
      // bad state is repeated.
      for (std::size_t i = 0; i < points_.size(); ++i)
        if (points_[i].sent_connection < connections &&
            !(config_.points[i].flag && points_[i].quality == Quality::kGood))
          publish(i, ts, now, true);
      next_status_ = now;
    }
    if (!attached_ && now >= next_attach_) attach();
    // attached_ is tested before each step because any of them may lose the link. follow_write
    // comes before start_write, so a finished write makes room for the next one in the same pass.
    if (attached_) look_at_groups();
    if (attached_) carry_flags();
    if (attached_) follow_write();
    if (attached_) start_write();
    now = steady_ms();
    if (attached_ && now >= next_check_) {
      next_check_ = now + kServerCheckMs;
      Failure why;
      // With the server gone nobody would answer a release, so detach is told not to wait for one.
      if (!check_server(&why)) lose_link(why, why.code != RK512_NO_SEGMENT);
    }
    if (config_.link.status_interval_s > 0 && now >= next_status_ && broker_.connected()) {
      publish_line_status();
      next_status_ = now + 1000LL * config_.link.status_interval_s;
    }
    // This wait sets the pace of the loop, and a message cuts it short. Without a link it is at
    // most 50 ms, even with 700 ms left to the next attempt, so the stop flag and messages are
    // still seen soon.
    const std::int64_t wait =
        attached_ ? look_ms_ : std::clamp<std::int64_t>(next_attach_ - steady_ms(), 1, 50);
    Inbound message;
    if (broker_.take(&message, std::chrono::milliseconds(wait))) {
      handle(message);
      while (broker_.take(&message, std::chrono::milliseconds(0))) handle(message);
    }
  }
  if (attached_ || !records_.empty()) detach(true);
}

}  // namespace rk512::mqtt
