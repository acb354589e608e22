/*
 * Copies what a server's shared memory segment shows into one Snapshot and renders that copy as
 * text or JSON. read_key_path takes from the rc-file the path a caller needs for the segment's
 * key; take_snapshot finds, checks, attaches, copies and detaches; status_text and status_json
 * then work without the segment. The copied status words mean something only when status_published
 * and status_consistent are both set, so both outputs test these flags first. Beyond them, the
 * layout number and the kUnused mark decide whether a single field can be shown.
 */
#include "status.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "output.h"
#include "rc_file.h"
#include "rc_keys.h"
#include "rk512_client.h"
#include "status_causes.h"
#include "status_metrics.h"

namespace rk512::tool {

namespace st = shm::status;

// ---- the rc-file --------------------------------------------------------------

namespace {

// The library's limits: PORT up to 126 characters, SHMNAME up to 511.
constexpr std::size_t kPortCapacity = 127;
constexpr std::size_t kShmNameCapacity = 512;
constexpr long kClientDebugMax = 10;

// One piece of a line as the library evaluates it; false when it fails.
bool evaluate(char* line, std::string* port, std::string* shm_name) {
  char* tokens[rc::kMaxTokens];
  const int count = rc::split(line, tokens, rc::kMaxTokens);
  // An empty line or a comment is a success that changes neither port nor shm_name.
  if (count == 0 || rc::is_comment(tokens[0])) return true;
  const std::optional<rc::Key> key = rc::find_key(tokens[0]);
  if (!key) return false;
  // Tokens after the second are not looked at.
  const char* value = count > 1 ? tokens[1] : nullptr;
  switch (*key) {
    case rc::Key::kClientDebug: {
      if (value == nullptr) return false;
      const long level = std::strtol(value, nullptr, 10);
      return level >= 0 && level <= kClientDebugMax;
    }
    case rc::Key::kPort:
      // The capacities count the terminating zero: a PORT of 126 characters passes, one of 127
      // fails the line.
      if (value == nullptr || std::strlen(value) >= kPortCapacity) return false;
      *port = value;
      return true;
    case rc::Key::kShmName:
      if (value == nullptr || std::strlen(value) >= kShmNameCapacity) return false;
      *shm_name = value;
      return true;
    default:
      // They are known keys, so they do not fail the file, but they have no part in the key path.
      return true;  // the server's keys
  }
}

}  // namespace

int read_key_path(const std::string& rc_file, std::string* key_path, std::string* refusal,
                  std::string* port_value) {
  rc::FileText file;
  if (!file.load(rc_file.c_str())) {
    if (refusal != nullptr) *refusal = file.message();
    return file.refusal() == rc::FileText::Refusal::kUnreadable ? RK512_RC_NOT_FOUND
                                                                : RK512_RC_ERROR;
  }
  char line[rc::kLinePiece + 1];
  // Cleared by the first piece that fails and never set again. evaluate stands left of the &&
  // below so that it runs for every piece, also after a failure.
  bool ok = true;
  std::string port, shm_name;
  while (file.next_piece(line, sizeof line)) ok = evaluate(line, &port, &shm_name) && ok;
  // The two outputs are written only past this point; after a failure they hold what the caller
  // put there. A file with neither SHMNAME nor PORT still returns 0, with an empty key path.
  if (!ok) return RK512_RC_ERROR;
  *key_path = shm_name.empty() ? port : shm_name;
  if (port_value != nullptr) *port_value = port;
  return 0;
}

// ---- the look at the segment ------------------------------------------------------

namespace {

// The status set is rewritten in microseconds; this many tries a short nap
// apart outlast any update. A set still torn after them was left half written.
constexpr int kReadAttempts = 200;
// Half a millisecond: 200 tries make a wait of about 0.1 s before a set is given up as torn.
constexpr long kRetryNapNs = 500000;

// /proc tells about the processes of our pid namespace only when it is the
// /proc of that namespace: /proc/self then names our own pid.
bool proc_is_ours() {
  char link[32] = {};
  // readlink writes no terminating zero; the byte held back from the zeroed buffer supplies it for
  // atoi.
  const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
  return n > 0 && std::atoi(link) == getpid();
}

// The state letter of /proc/PID/stat, or 0 when /proc cannot tell. It
// follows the last ')': the command name before it may hold any byte.
char proc_state(pid_t pid) {
  // In the /proc of another namespace the same number may belong to a different process, whose
  // state would be taken for that of pid.
  if (!proc_is_ours()) return 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  char text[512];
  const std::size_t n = std::fread(text, 1, sizeof text, file);
  std::fclose(file);
  const std::string stat(text, n);
  // The fields after the name hold no parenthesis, so the last one ends the name: in "12 (a) b) S
  // 1" it is the one after b, and two places on stands S. A text cut short before the state gives
  // 0.
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// A process that has died counts as gone also while its parent has not
// reaped it (state Z or X). Where /proc cannot tell, kill(pid, 0) decides:
// it fails with ESRCH only when there is no such process.
bool alive(pid_t pid) {
  // kill takes 0 and negative numbers for process groups or for all processes, so they must not
  // reach it; a pid field that is still 0 counts as no living process.
  if (pid <= 0) return false;
  if (const char state = proc_state(pid); state != 0) return state != 'Z' && state != 'X';
  // Any other error, such as EPERM for a process of another user, proves that the process exists.
  return kill(pid, 0) == 0 || errno != ESRCH;
}

// Reads errno, so it must be called before anything else that may change it.
std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Leaves one of three results: a whole set, a whole set whose layout word is 0, which means that
// no server publishes one, or, after the last try, published but not consistent with all words
// cleared.
void read_status(const shm::SegmentView& segment, Snapshot* s) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (shm::try_read_status(segment, &s->words)) {
      s->status_consistent = true;
      // A set nobody has written can be read without a tear, so being consistent does not yet mean
      // being published.
      s->status_published = s->words[st::slot(st::kLayout)] != 0;
      return;
    }
    const timespec nap{0, kRetryNapNs};
    nanosleep(&nap, nullptr);
  }
  s->status_published = true;  // somebody writes under the counter
  // Drops whatever a torn try may have left, so that no mixed values stay in the snapshot.
  // status_consistent keeps its false from the fresh Snapshot.
  s->words = {};
}

// Collects the blocks in use in rising order of their index. owner_alive stays false here;
// take_snapshot fills it in after the detach.
void read_blocks(const shm::SegmentView& segment, Snapshot* s) {
  for (int i = 0; i < shm::kBlockCount; ++i) {
    const shm::BlockView b = segment.block(i);
    BlockInfo info;
    // Loaded once and kept: the test for a free block and the request shown later rest on the same
    // value, even when the block changes in between.
    info.auftr_art = b.auftr_art().load();
    if (info.auftr_art == shm::kNotAllocated) continue;
    // The block's place in the segment, not in the vector, which has no entries for free blocks.
    info.index = i;
    info.owner_pid = b.owner_pid().load();
    info.dwtyp = static_cast<char>(b.dwtyp().load());
    info.dbnr = b.dbnr().load();
    info.dwnr = b.dwnr().load();
    info.dwanz = b.dwanz().load();
    info.raster = b.raster().load();
    info.data_offset = b.data_offset().load();
    info.data_size = b.data_size().load();
    info.auftr_stat = b.auftr_stat().load();
    info.stat3964 = b.stat3964().load();
    info.stat512 = b.stat512().load();
    s->blocks.push_back(info);
  }
}

}  // namespace

unsigned char* attach_read_only(int id) {
  void* p = shmat(id, nullptr, SHM_RDONLY);
  // shmat reports a failure as the address -1, not as a null pointer; callers here test for
  // nullptr.
  return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<unsigned char*>(p);
}

std::string time_text(std::uint32_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  // The "?" stays when the time cannot be converted.
  char text[40] = "?";
  if (localtime_r(&t, &local) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// The flags are tested before the layout word, which says nothing without a whole, published set.
bool has_layout2(const Snapshot& snapshot) {
  return snapshot.status_published && snapshot.status_consistent &&
         snapshot.words[st::slot(st::kLayout)] >= 2;
}

// Fills *snapshot afresh on each call. *error is written only with kFailed; after kNoSegment or
// kFailed the snapshot still has segment false and the state kGone, which the output functions can
// print as a server that is gone.
Look take_snapshot(key_t key, Snapshot* snapshot, std::string* error) {
  *snapshot = Snapshot{};
  snapshot->taken = std::chrono::steady_clock::now();
  snapshot->wall = std::time(nullptr);
  // Size 0 and no IPC_CREAT: an existing segment is looked up whatever its size, and none is ever
  // made by a look.
  const int id = shmget(key, 0, 0);
  if (id < 0) {
    if (errno == ENOENT) return Look::kNoSegment;
    *error = system_error("shmget");
    return Look::kFailed;
  }
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    *error = system_error("shmctl IPC_STAT");
    return Look::kFailed;
  }
  // Checked before the attach, since the views reach offsets throughout kSegmentSize; in a shorter
  // segment such a load would lie outside the mapping and could fault.
  if (ds.shm_segsz < static_cast<std::size_t>(shm::kSegmentSize)) {
    *error = "segment " + std::to_string(id) + " has " + std::to_string(ds.shm_segsz) +
             " bytes: not a segment of rk512_server";
    return Look::kFailed;
  }
  unsigned char* attached = attach_read_only(id);
  if (attached == nullptr) {
    *error = system_error("shmat");
    return Look::kFailed;
  }
  const shm::SegmentView segment(attached);
  // From here on the result is kept in look instead of returned at once, so that both branches
  // below pass the shmdt.
  Look look = Look::kTaken;
  // Any program can own a segment under this key, and one may be large enough by chance. The magic
  // number is therefore compared before any other field is believed.
  if (shm::Field<std::uint32_t>(segment.base() + shm::kRecordMagic).load() !=
      shm::kRecordMagicValue) {
    *error = "segment " + std::to_string(id) + " was not made by rk512_server";
    look = Look::kFailed;
  } else {
    Snapshot& s = *snapshot;
    s.segment = true;
    s.segment_id = id;
    // ds was filled before shmat, so this look's own attach is not in the count.
    s.attached = static_cast<int>(ds.shm_nattch);
    s.server_pid = shm::Field<std::int32_t>(segment.base() + shm::kRecordServerPid).load();
    // Read before the status set, whose retries may take a while; it is weighed only at the end,
    // together with the server's pid.
    const bool shutting_down = segment.server_stat().load() == shm::kShutdown;
    read_status(segment, &s);
    s.link_pid = segment.link_pid().load();
    read_blocks(segment, &s);
    // Death outranks the notice of a shutdown: a server that set kShutdown and has since exited is
    // shown as gone, not as shutting down.
    s.state = !alive(s.server_pid) ? ServerState::kGone
              : shutting_down      ? ServerState::kShuttingDown
                                   : ServerState::kRunning;
  }
  shmdt(attached);
  // Done after the detach because the look into /proc for each owner takes time in which the
  // segment need not be held. After a failure the list is empty and nothing happens.
  for (BlockInfo& b : snapshot->blocks) b.owner_alive = alive(b.owner_pid);
  return look;
}

// ---- output -------------------------------------------------------------------------

namespace {

// The raw word, with no test at all: callers must know that the layout has the field and, where it
// may be unfilled, ask used() first.
std::uint32_t word(const Snapshot& s, std::size_t offset) {
  return s.words[st::slot(offset)];
}
bool used(const Snapshot& s, std::size_t offset) {
  return word(s, offset) != st::kUnused;
}

// One byte for each part, the lowest last: 0x00010203 gives "1.2.3". The top byte is ignored.
std::string version_text(std::uint32_t v) {
  return std::to_string(v >> 16 & 0xFF) + "." + std::to_string(v >> 8 & 0xFF) + "." +
         std::to_string(v & 0xFF);
}

std::string duration_text(long seconds) {
  // The start time comes from the server and the current time from the wall clock; when that has
  // been set back, the difference may be negative and is shown as 00:00:00.
  if (seconds < 0) seconds = 0;
  char text[48];
  // 93784 seconds give 1 day, 93784 / 3600 % 24 = 2 hours, 3 minutes and 4 seconds: "1 d
  // 02:03:04". Below one day the day part is left out.
  const long days = seconds / 86400;
  if (days > 0)
    std::snprintf(text, sizeof text, "%ld d %02ld:%02ld:%02ld", days, seconds / 3600 % 24,
                  seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  return text;
}

// nullptr for a number not listed here; the text then shows "?" and the JSON null.
const char* controller_name(std::uint32_t kind) {
  switch (kind) {
    case st::kSimulation:
      return "simulation";
    case st::kSerial:
      return "serial";
    case st::kTcp:
      return "tcp";
  }
  return nullptr;
}

const char* state_name(ServerState state) {
  switch (state) {
    case ServerState::kRunning:
      return "running";
    case ServerState::kShuttingDown:
      return "shutting_down";
    case ServerState::kGone:
      return "gone";
  }
  return "?";
}

// nullptr for a code not listed here, so that the callers can show the bare number instead of a
// wrong name.
const char* request_name(std::uint8_t art) {
  switch (art) {
    case shm::kIdle:
      return "idle";
    case shm::kFetch:
      return "fetch";
    case shm::kFetchPrio:
      return "fetch_prio";
    case shm::kWrite:
      return "write";
    case shm::kWritePrio:
      return "write_prio";
    case shm::kPoll:
      return "poll";
    case shm::kRemove:
      return "remove";
  }
  return nullptr;
}

// For other types dbnr, dwnr and dwanz are not shown as an address in the table, and the JSON area
// is null.
bool has_area(const BlockInfo& b) {
  return b.dwtyp == 'D' || b.dwtyp == 'X';
}

// A result is shown while a request waits for one and once one has come.
bool has_result(const BlockInfo& b) {
  // An idle block with auftr_stat 0 has nothing to show, while a poll with 0 does, since its
  // request is still at work.
  return b.auftr_stat != 0 || (b.auftr_art != shm::kIdle && b.auftr_art != shm::kRemove);
}

std::string result_text(const BlockInfo& b) {
  return trimmed(latin1_to_utf8(rk_errortext(b.auftr_stat, b.stat3964, b.stat512)));
}

// The cause of a failed job's status bytes; empty for every other result.
std::string result_cause(const BlockInfo& b) {
  // The codes for failed jobs lie in one run, RK512_POLL_FAILED lowest and RK512_FETCH_FAILED
  // highest. Only inside it are the two status bytes looked up for a cause.
  if (b.auftr_stat > RK512_FETCH_FAILED || b.auftr_stat < RK512_POLL_FAILED) return "";
  return causes::job_cause(b.stat3964, b.stat512);
}

// "1 reopen attempt", "2 reopen attempts".
std::string counted(std::uint32_t n, const char* thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// "-" keeps a count the server cannot fill apart from a true 0.
std::string count_text(const Snapshot& s, std::size_t offset) {
  return used(s, offset) ? std::to_string(word(s, offset)) : "-";
}

// Keeps the leading zeros of the fraction: 1234 gives "1.234 ms", 5 gives "0.005 ms".
std::string ms_text(std::uint32_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%03u ms", us / 1000, us % 1000);
  return text;
}

// The latency timer, from a server whose layout has it.
bool has_latency_timer(const Snapshot& s) {
  // The layout is compared first: in a set of an older layout this slot is not the latency timer,
  // whatever it holds.
  return word(s, st::kLayout) >= st::kLayoutWithLatencyTimer && used(s, st::kLatencyTimerMs);
}

std::string latency_text(const Snapshot& s) {
  if (!has_latency_timer(s)) return "-";
  const std::uint32_t ms = word(s, st::kLatencyTimerMs);
  return "USB latency timer " + std::to_string(ms) + " ms" +
         (ms > 1 ? ": lower it to 1 ms (see rk512_server(8))" : "");
}

std::string line_text(const Snapshot& s) {
  if (!used(s, st::kLineState)) return "-";
  if (word(s, st::kLineState) == st::kLineUp) return "up";
  std::string text = "down";
  // A time of 0 is left out; it would otherwise be printed as a date in 1970.
  if (used(s, st::kLineDownSince) && word(s, st::kLineDownSince) != 0)
    text += " since " + time_text(word(s, st::kLineDownSince));
  if (used(s, st::kReopenAttempts))
    text += ", " + counted(word(s, st::kReopenAttempts), "reopen attempt");
  return text;
}

// A host block's field in a row of the table.
std::uint32_t host_word(const Snapshot& s, std::size_t row, std::size_t field) {
  return word(s, st::host_field(row, field));
}

std::string host_area(const Snapshot& s, std::size_t row) {
  // The area letter sits in bits 16 to 23 and the block number in the low 16 bits: 0x44000A is 'D'
  // with number 10.
  const std::uint32_t id = host_word(s, row, st::kHostId);
  return area_name(static_cast<char>(id >> 16), static_cast<std::uint16_t>(id & 0xFFFF));
}

std::size_t host_rows(const Snapshot& s) {
  // The count tells how many blocks the server holds and may exceed the rows of the table; the
  // smaller of the two keeps each row index inside it.
  return std::min<std::size_t>(word(s, st::kHostBlockCount), st::kHostRows);
}

void host_block_lines(const Snapshot& s, std::string* out) {
  // The words of an older layout must not be read as a host table, so the reader is told that it
  // is absent rather than empty.
  if (word(s, st::kLayout) < st::kLayoutWithHostBlocks) {
    *out += "host blocks - (not published by this server)\n";
    return;
  }
  const std::uint32_t held = word(s, st::kHostBlockCount);
  if (held == 0) {
    *out += "host blocks none\n";
    return;
  }
  *out += "host blocks " + std::to_string(held) +
          (held > st::kHostRows ? " (first " + std::to_string(st::kHostRows) + " shown)" : "") +
          ", request errors (0x0C) " + std::to_string(word(s, st::kHostRefusedRequest)) + "\n";
  for (std::size_t row = 0; row < host_rows(s); ++row) {
    const std::uint32_t last = host_word(s, row, st::kHostLastTelegram);
    char line[200];
    std::snprintf(line, sizeof line,
                  "  %-7s SEND %u, FETCH %u, refused 0x0A %u, 0x32 %u, flags set %u, "
                  "client writes %u, last telegram ",
                  host_area(s, row).c_str(), host_word(s, row, st::kHostSends),
                  host_word(s, row, st::kHostFetches), host_word(s, row, st::kHostRefusedPastEnd),
                  host_word(s, row, st::kHostRefusedFlagSet), host_word(s, row, st::kHostFlagsSet),
                  host_word(s, row, st::kHostClientWrites));
    *out += line + (last == 0 ? std::string("-") : time_text(last)) + "\n";
  }
}

// Both early returns matter: without a whole, published set the words are no measurements, and
// zeros would be printed as if they were counts.
void status_lines(const Snapshot& s, const Snapshot* earlier, std::string* out) {
  if (!s.status_published) {
    *out += "status      not published by this server\n";
    return;
  }
  if (!s.status_consistent) {
    *out += "status      no whole set readable: its writer left it half written\n";
    return;
  }
  const std::uint32_t started = word(s, st::kStarted);
  *out += "version     " + version_text(word(s, st::kVersion)) + "\n";
  *out += "started     " + time_text(started);
  // Uptime is shown only for a running server; for one that has died it would go on growing with
  // each call.
  if (s.state == ServerState::kRunning)
    *out +=
        ", up " + duration_text(static_cast<long>(std::time(nullptr)) - static_cast<long>(started));
  *out += "\n";
  const char* controller = controller_name(word(s, st::kController));
  *out += std::string("controller  ") + (controller ? controller : "?") + "\n";
  *out += "line        " + line_text(s) + "\n";
  *out += "latency     " + latency_text(s) + "\n";
  *out += "done        fetch " + count_text(s, st::kFetchesDone) + ", write " +
          count_text(s, st::kWritesDone) + ", poll reads " + count_text(s, st::kPollReadsDone) +
          "\n";
  *out += "failed      refused " + count_text(s, st::kFailedRefused) + ", controller " +
          count_text(s, st::kFailedController) + ", line timeout " +
          count_text(s, st::kFailedLineTimeout) + ", line error " +
          count_text(s, st::kFailedLineError) + "\n";
  *out += rates_line(s, earlier);
  *out += last_error_line(s);
  *out += "line events retries " + count_text(s, st::kRetries) + ", NAKs " +
          count_text(s, st::kNaks) + ", BCC errors " + count_text(s, st::kBccErrors) +
          ", late reactions dropped " + count_text(s, st::kLateReactionsDropped) +
          ", own telegrams answered " + count_text(s, st::kOwnTelegramsAnswered) + "\n";
  *out += "poll jitter last " + ms_text(word(s, st::kJitterLastUs)) + ", mean " +
          ms_text(word(s, st::kJitterMeanUs)) + ", max " + ms_text(word(s, st::kJitterMaxUs)) +
          "\n";
  host_block_lines(s, out);
}

void block_lines(const Snapshot& s, std::string* out) {
  *out += "blocks      " + std::to_string(s.blocks.size()) + " handed out\n";
  if (s.blocks.empty()) return;
  char line[160];
  std::snprintf(line, sizeof line, "  %5s  %-14s  %-15s  %-16s  %-11s  %s\n", "block", "owner",
                "request", "address", "buffer", "result");
  *out += line;
  for (const BlockInfo& b : s.blocks) {
    const std::string owner = std::to_string(b.owner_pid) + (b.owner_alive ? " alive" : " gone");
    const char* name = request_name(b.auftr_art);
    std::string request = name ? name : "code " + std::to_string(b.auftr_art);
    // The interval belongs to the request, as in "poll 500 ms"; for other requests raster is not
    // shown in the table.
    if (b.auftr_art == shm::kPoll) request += " " + std::to_string(b.raster) + " ms";
    const std::string address = has_area(b)
                                    ? area_name(b.dwtyp, b.dbnr) + " " + std::to_string(b.dwnr) +
                                          " " + std::to_string(b.dwanz)
                                    : "-";
    // Offset and size in one column: "1024+512" is a size of 512 at offset 1024.
    const std::string buffer = std::to_string(b.data_offset) + "+" + std::to_string(b.data_size);
    const std::string cause = result_cause(b);
    const std::string result = has_result(b) ? std::to_string(b.auftr_stat) + " " + result_text(b) +
                                                   (cause.empty() ? "" : ": ") + cause
                                             : "-";
    // Only the columns of short content go through the fixed buffer. The result is appended as a
    // string because the library's text and the cause have no bound here, and snprintf would cut
    // them off.
    std::snprintf(line, sizeof line, "  %5d  %-14s  %-15s  %-16s  %-11s  ", b.index, owner.c_str(),
                  request.c_str(), address.c_str(), buffer.c_str());
    *out += line + result + "\n";
  }
}

// A field as JSON: null when the server cannot fill it.
Json json_count(const Snapshot& s, std::size_t offset) {
  // Without the test the mark kUnused would appear in the JSON as an ordinary number.
  return used(s, offset) ? Json(word(s, offset)) : Json(nullptr);
}

// The table's rows; null from a layout without it or with no host blocks.
Json json_host_blocks(const Snapshot& s) {
  // The member host_blocks_held tells the two cases apart: it is null for an older layout and 0
  // when no block is held.
  if (word(s, st::kLayout) < st::kLayoutWithHostBlocks || word(s, st::kHostBlockCount) == 0)
    return nullptr;
  Json rows = Json::array();
  for (std::size_t row = 0; row < host_rows(s); ++row) {
    const std::uint32_t last = host_word(s, row, st::kHostLastTelegram);
    // A braced list of pairs that each begin with a string becomes a JSON object, which is how
    // "refused" gets its two members.
    rows.push_back(Json{{"area", host_area(s, row)},
                        {"sends", host_word(s, row, st::kHostSends)},
                        {"fetches", host_word(s, row, st::kHostFetches)},
                        {"refused",
                         {{"0x0A", host_word(s, row, st::kHostRefusedPastEnd)},
                          {"0x32", host_word(s, row, st::kHostRefusedFlagSet)}}},
                        {"flags_set", host_word(s, row, st::kHostFlagsSet)},
                        {"client_writes", host_word(s, row, st::kHostClientWrites)},
                        {"last_telegram", last == 0 ? Json(nullptr) : Json(last)}});
  }
  return rows;
}

Json json_status(const Snapshot& s) {
  // One null for the whole set, whether it is unpublished or torn; the JSON does not say which.
  if (!s.status_published || !s.status_consistent) return nullptr;
  const char* controller = controller_name(word(s, st::kController));
  // Both stay null while the line's state is unknown, and down_since also while the line is up.
  Json line_state = nullptr, down_since = nullptr;
  if (used(s, st::kLineState)) {
    const bool up = word(s, st::kLineState) == st::kLineUp;
    line_state = up ? "up" : "down";
    if (!up && used(s, st::kLineDownSince)) down_since = word(s, st::kLineDownSince);
  }
  // busy_us is joined from two words, the high one widened to 64 bits before the shift, as
  // shifting a 32-bit value by 32 is undefined: high 1 and low 5 give 4294967301.
  return Json{{"version", version_text(word(s, st::kVersion))},
              {"started", word(s, st::kStarted)},
              {"controller", controller ? Json(controller) : Json(nullptr)},
              {"line",
               {{"state", line_state},
                {"down_since", down_since},
                {"reopen_attempts", json_count(s, st::kReopenAttempts)},
                {"latency_timer_ms",
                 has_latency_timer(s) ? Json(word(s, st::kLatencyTimerMs)) : Json(nullptr)}}},
              {"done",
               {{"fetch", json_count(s, st::kFetchesDone)},
                {"write", json_count(s, st::kWritesDone)},
                {"poll_reads", json_count(s, st::kPollReadsDone)}}},
              {"failed",
               {{"refused", json_count(s, st::kFailedRefused)},
                {"controller", json_count(s, st::kFailedController)},
                {"line_timeout", json_count(s, st::kFailedLineTimeout)},
                {"line_error", json_count(s, st::kFailedLineError)}}},
              {"line_events",
               {{"retries", json_count(s, st::kRetries)},
                {"naks", json_count(s, st::kNaks)},
                {"bcc_errors", json_count(s, st::kBccErrors)},
                {"late_reactions_dropped", json_count(s, st::kLateReactionsDropped)},
                {"own_telegrams_answered", json_count(s, st::kOwnTelegramsAnswered)}}},
              {"poll_jitter_us",
               {{"last", json_count(s, st::kJitterLastUs)},
                {"mean", json_count(s, st::kJitterMeanUs)},
                {"max", json_count(s, st::kJitterMaxUs)}}},
              {"busy_us", has_layout2(s) ? Json(std::uint64_t{word(s, st::kBusyUsHigh)} << 32 |
                                                word(s, st::kBusyUsLow))
                                         : Json(nullptr)},
              {"last_error", last_error_json(s)},
              {"host_blocks_held", word(s, st::kLayout) >= st::kLayoutWithHostBlocks
                                       ? Json(word(s, st::kHostBlockCount))
                                       : Json(nullptr)},
              {"host_refused_request", word(s, st::kLayout) >= st::kLayoutWithHostBlocks
                                           ? Json(word(s, st::kHostRefusedRequest))
                                           : Json(nullptr)},
              {"host_blocks", json_host_blocks(s)}};
}

Json json_block(const BlockInfo& b) {
  const char* name = request_name(b.auftr_art);
  Json result = nullptr;
  // result stays null for a block with nothing to report. The raw status bytes are given next to
  // the text, so that a reader need not parse it.
  if (has_result(b))
    result = Json{{"code", b.auftr_stat},
                  {"text", result_text(b)},
                  {"stat3964", b.stat3964},
                  {"stat512", b.stat512},
                  {"cause", text_or_null(result_cause(b))}};
  return Json{{"block", b.index},
              {"owner_pid", b.owner_pid},
              {"owner_alive", b.owner_alive},
              {"auftr_art", b.auftr_art},
              {"request", name ? Json(name) : Json(nullptr)},
              {"area", has_area(b) ? Json(area_name(b.dwtyp, b.dbnr)) : Json(nullptr)},
              {"dw", b.dwnr},
              {"count", b.dwanz},
              {"raster_ms", b.raster},
              {"buffer_offset", b.data_offset},
              {"buffer_size", b.data_size},
              {"result", result}};
}

// A file name as JSON text: as it is when it is UTF-8, else read as ISO 8859-1.
std::string path_text(const std::string& path) {
  std::size_t i = 0;
  while (i < path.size()) {
    const auto c = static_cast<unsigned char>(path[i]);
    // The leading bits of the first byte tell the length of the character: 0xC3 asks for 2 bytes,
    // 0xE9 for 3. A byte that cannot start a character gives 0.
    const std::size_t length = c < 0x80           ? 1
                               : (c >> 5) == 0x6  ? 2
                               : (c >> 4) == 0xE  ? 3
                               : (c >> 3) == 0x1E ? 4
                                                  : 0;
    // The whole path is converted, not just the rest, because a mixture of two encodings would be
    // unreadable. A name ending in the single byte 0xE9 comes here, as two more bytes would lie
    // past its end.
    if (length == 0 || i + length > path.size()) return latin1_to_utf8(path);
    // Each following byte must have the form 10xxxxxx; the first that does not sends the whole
    // path to the conversion.
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(path[i + k]) >> 6) != 0x2) return latin1_to_utf8(path);
    i += length;
  }
  return path;
}

}  // namespace

std::string status_text(const Snapshot& s, const std::string& key_path, const Snapshot* earlier) {
  std::string out;
  // Every other field of such a snapshot is only a default, so this one line is the whole answer.
  if (!s.segment) return "server      gone: no segment under the key of " + key_path + "\n";
  out += "server      pid " + std::to_string(s.server_pid);
  switch (s.state) {
    case ServerState::kRunning:
      out += ", running";
      break;
    case ServerState::kShuttingDown:
      out += ", shutting down";
      break;
    case ServerState::kGone:
      out += ", gone: its segment is left behind";
      break;
  }
  out += "; segment " + std::to_string(s.segment_id) + " of " + key_path + ", " +
         std::to_string(s.attached) + " attached\n";
  // earlier may be null; it is passed on for the rates alone.
  status_lines(s, earlier, &out);
  out += "link        " +
         (s.link_pid != 0 ? "serving pid " + std::to_string(s.link_pid) : std::string("free")) +
         "\n";
  block_lines(s, &out);
  return out;
}

std::string status_json(const Snapshot& s, const std::string& key_path) {
  Json out{{"state", state_name(s.state)}, {"key_path", path_text(key_path)}};
  if (!s.segment) {
    // The members are the same as with a segment, only null, and blocks is an empty list, so a
    // reader of the JSON meets one shape in both cases.
    for (const char* key : {"segment", "server_pid", "status", "link_pid"}) out[key] = nullptr;
    out["blocks"] = Json::array();
    return json_text(out);
  }
  out["segment"] = {{"id", s.segment_id}, {"attached", s.attached}};
  out["server_pid"] = s.server_pid;
  out["status"] = json_status(s);
  out["link_pid"] = s.link_pid;
  // Set to an array first, so that no blocks give [] and not null. ordered_json keeps its members
  // in a vector, so adding another member to out while this reference is in use could leave it
  // dangling.
  Json& blocks = out["blocks"] = Json::array();
  for (const BlockInfo& block : s.blocks) blocks.push_back(json_block(block));
  return json_text(out);
}

}  // namespace rk512::tool
