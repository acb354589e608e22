// Opening a job slot: take a free client job entry and obtain a job block
// from the server through the link fields of the segment header.
#include "client_internal.h"

namespace rk512::client {

namespace {

constexpr int kLinkNapMs = 50;
constexpr int kLinkLost = RK512_TIMEOUT;  // also the result while no answer has been read

enum LinkStep : short {
  kClaim = 0,        // write the own pid into link_req_pid
  kAwaitGrant = 1,   // wait for the server to name us in link_pid
  kRequest = 2,      // write buffer size, link timeout, then link_req
  kAwaitAnswer = 3,  // wait for a non-zero server_stat
  kReadAnswer = 4,   // take block index or refusal, lower link_req
  kGiveUp = 5,       // wait for server_stat 0, then give up the claim
};

// One exchange on the link fields.
struct LinkExchange {
  shm::SegmentView seg;
  int bufsize;
  int pid;
  int link_timeout;
  LinkStep step = kClaim;
  bool end = false;
  int answer = kLinkLost;

  bool granted_to_us() const { return look(seg.link_pid()) == pid; }

  void claim() {
    const std::int32_t link_pid = look(seg.link_pid());
    if ((link_pid == 0 && look(seg.link_req_pid()) == 0) || link_pid == pid) {
      put(seg.link_req_pid(), pid);
      ring_server(seg);
      step = kAwaitGrant;
    }
    print("Schritt 0\n");
    nap(kLinkNapMs);
  }

  void await_grant() {
    print("Schritt 1\n");
    if (!granted_to_us()) {
      step = kClaim;
      nap(kLinkNapMs);
    }
    // The grant may have come during the nap.
    if (granted_to_us()) step = kRequest;
  }

  void request() {
    print("Schritt 2\n");
    if (granted_to_us()) {
      put(seg.link_bufsize(), bufsize);
      put(seg.link_timeout(), link_timeout);
      put(seg.link_req(), 1);  // last: the request is complete
      ring_server(seg);
      step = kAwaitAnswer;
    } else {
      // The link now serves someone else: its request fields are not ours.
      end = true;
    }
    nap(kLinkNapMs);
  }

  void await_answer() {
    print("Schritt 3\n");
    if (!granted_to_us()) end = true;
    if (look(seg.server_stat()) != shm::kNoAnswer) step = kReadAnswer;
    nap(kLinkNapMs);
  }

  void read_answer() {
    print("Schritt 4\n");
    const std::int8_t stat = look(seg.server_stat());
    answer = stat == shm::kGranted ? look(seg.link_auftr_nr()) : stat - shm::kRefusalBase;
    if (stat == shm::kGranted) mark_ringing(seg, answer, pid);
    put(seg.link_req(), 0);
    ring_server(seg);
    step = kGiveUp;
    nap(kLinkNapMs);
  }

  void give_up() {
    if (!granted_to_us()) end = true;
    print("Schritt 5\n");
    if (look(seg.server_stat()) == shm::kNoAnswer) {
      end = true;
      put(seg.link_req_pid(), 0);
      ring_server(seg);
    } else {
      nap(kLinkNapMs);
    }
  }

  bool ended() const { return end; }
  void leave() const {}  // the exchange does not clean up after a timeout
  int result() const { return answer; }

  void run_step() {
    switch (step) {
      case kClaim:
        claim();
        break;
      case kAwaitGrant:
        await_grant();
        break;
      case kRequest:
        request();
        break;
      case kAwaitAnswer:
        await_answer();
        break;
      case kReadAnswer:
        read_answer();
        break;
      case kGiveUp:
        give_up();
        break;
    }
  }
};

// A block index granted while another entry of this process on the same
// segment still names it: that entry's block was lost (a restarted server
// took the segment over and handed the block out afresh). The entry is freed,
// so that it can neither take up the new job nor release its block.
void free_entries_naming(int server_nr, int new_entry, int block) {
  const rk512_cstruct& granted = rk512_cstruct_array[server_nr];
  for (int nr = 0; nr < kServerCount; ++nr) {
    rk512_cstruct& record = rk512_cstruct_array[nr];
    if (record.open != 1 || segment_ids[nr] != segment_ids[server_nr] || record.pid != granted.pid)
      continue;
    for (int entry = 0; entry < kEntryCount; ++entry) {
      if (nr == server_nr && entry == new_entry) continue;
      if (record.auftr[entry].shm_auftr_nr == block) record.auftr[entry].shm_auftr_nr = -1;
    }
  }
}

}  // namespace

int get_rk_link(unsigned char* segment, int bufsize, int pid, int link_timeout, int timeout_s) {
  LinkExchange x{shm::SegmentView(segment), bufsize, pid, link_timeout};
  rk_timer timer;
  timer_set(&timer, ms_from_seconds(timeout_s));
  return run_exchange(x, x.seg, &timer);
}

}  // namespace rk512::client

extern "C" RK512_API int rk512m_open_auftr(int server_nr, int bufsize, int timeout_s) {
  using namespace rk512::client;
  rk512_cstruct* record = getserver(server_nr);
  if (record == nullptr) return RK512_BAD_SERVER_NR;
  if (record->open != 1) return RK512_NO_FREE_ENTRY;
  int entry = 0;
  while (entry < kEntryCount && record->auftr[entry].shm_auftr_nr != -1) ++entry;
  if (entry == kEntryCount) return RK512_NO_FREE_ENTRY;

  const int block =
      get_rk_link(record->shm_ptr, bufsize, record->pid, record->link_timeout, timeout_s);
  if (block < 0) return block;
  record->auftr[entry].shm_auftr_nr = static_cast<std::int16_t>(block);
  free_entries_naming(server_nr, entry, block);
  return entry;
}
