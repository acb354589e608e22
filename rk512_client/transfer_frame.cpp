// The frame shared by write, fetch and poll requests.
#include "transfer_frame.h"

#include <cstring>

#include "request_rules.h"

namespace rk512::client {

namespace {

// Limits of the arguments beyond the data address.
constexpr int kMaxJobNumber = kEntryCount - 1;
constexpr unsigned char kMaxKmbitWithFlag = 7;
constexpr unsigned char kKmbitNoFlag = 15;
constexpr unsigned char kKmbyteNoFlag = 255;
constexpr unsigned char kMaxCpuNr = 15;

std::int64_t bytes_of(int dwanz) {
  return 2 * static_cast<std::int64_t>(dwanz);
}

bool coupling_flag_allowed(unsigned char kmbyte, unsigned char kmbit) {
  if (kmbit <= kMaxKmbitWithFlag) return true;
  return kmbit == kKmbitNoFlag && kmbyte == kKmbyteNoFlag;
}

// The data address, the coupling flag and the CPU number: the checks that
// need nothing but the arguments, in their fixed order.
int check_arguments(const DataAddress& a) {
  switch (request::check_address(a.dwtyp, a.dbnr, a.dwnr, a.dwanz)) {
    case request::AddressFault::kDwtyp:
      return RK512_BAD_DWTYP;
    case request::AddressFault::kDbnr:
      return RK512_BAD_DBNR;
    case request::AddressFault::kDwnr:
      return RK512_BAD_DWNR;
    case request::AddressFault::kDwanz:
      return RK512_BAD_DWANZ;
    case request::AddressFault::kPastBlockEnd:
      return RK512_BAD_DWNR_DWANZ;
    case request::AddressFault::kNone:
      break;
  }
  if (!coupling_flag_allowed(a.kmbyte, a.kmbit)) return RK512_BAD_KMBIT;
  if (a.cpu_nr > kMaxCpuNr) return RK512_BAD_CPU_NR;
  return RK512_OK;
}

// Every check in its order: the server number, the job number, the entry,
// the shutdown, the block index, the owner, the buffer, then the arguments.
// Fills in the call's record, entry and block.
int check_request(TransferCall& call, int bad_job_number) {
  const TransferRequest& r = call.req;
  rk512_cstruct* record = getserver(r.server_nr);
  if (record == nullptr) return RK512_BAD_SERVER_NR;
  if (r.auftr_nr > kMaxJobNumber) return bad_job_number;
  rk512_cauftr& entry = record->auftr[r.auftr_nr];
  const CheckedEntry checked = check_entry(*record, entry, EntryOrder::kShutdownFirst);
  if (checked.code != RK512_OK) return checked.code;
  // The size first: the comparison with the request is what this check is
  // about; a buffer outside the data area is refused with the same code.
  const std::int32_t data_size = look(checked.block.data_size());
  const std::int32_t data_offset = look(checked.block.data_offset());
  if (data_size < bytes_of(r.address.dwanz) ||
      !shm::buffer_inside_data_area(data_offset, data_size))
    return RK512_BUFFER_TOO_SMALL;
  const int arguments = check_arguments(r.address);
  if (arguments != RK512_OK) return arguments;
  call.entry = &entry;
  call.segment = checked.segment;
  call.block = checked.block;
  call.pid = record->pid;
  return RK512_OK;
}

void arm_timeout(TransferCall& call) {
  call.armed = call.req.timeout_s > 0;
  if (!call.armed) return;  // an earlier deadline in the entry's timer plays no part
  timer_set(&call.entry->timer, ms_from_seconds(call.req.timeout_s));
  if (call.req.kind == JobKind::kPoll) call.entry->timeout_s = call.req.timeout_s;
}

// The checked buffer for this request's words, read afresh for every copy.
unsigned char* checked_block_buffer(const TransferCall& call) {
  return block_buffer(call.segment, call.block, bytes_of(call.req.address.dwanz));
}

// The call's step machine as the exchange loop drives it.
struct TransferPasses {
  TransferCall& call;
  TransferStep step;

  bool ended() const { return call.finished; }
  void run_step() { step(call); }
  // A timeout or shutdown right after a step that raised the flag without a
  // nap would leave the block locked against the server for good.
  void leave() {
    if (call.client_lock_up) lower_client_lock(call);
  }
  int result() const { return call.result; }
};

void refuse_bad_buffer(TransferCall& call) {
  lower_client_lock(call);
  call.result = RK512_BUFFER_TOO_SMALL;
  call.finished = true;
}

}  // namespace

int run_transfer(const TransferRequest& request, int bad_job_number, TransferStep step) {
  *request.stat3964 = 0;
  *request.stat512 = 0;
  TransferCall call{.req = request};
  const int check = check_request(call, bad_job_number);
  if (check != RK512_OK) return check;
  arm_timeout(call);
  // Shutdown and timeout win over a request handed over in the last pass.
  TransferPasses passes{call, step};
  return run_exchange(passes, call.segment, call.armed ? &call.entry->timer : nullptr);
}

// ---- pieces of the steps ------------------------------------------------

void trace_step(int step) {
  static const char* const kStepLines[] = {
      "Schritt 0\n", "Schritt 1\n", "Schritt 2\n", "Schritt 3\n",
      "Schritt 4\n", "Schritt 5\n", "Schritt 6\n",
  };
  print(kStepLines[step]);
}

void nap_for(TransferCall& call, int ms) {
  timer_wait(&call.nap_timer, ms);
}

bool block_lost(TransferCall& call) {
  if (block_ours(call.block, call.pid)) return false;
  if (call.client_lock_up) lower_client_lock(call);
  call.entry->schritt = kNoJob;
  call.entry->result = RK512_BLOCK_LOST;
  call.result = RK512_BLOCK_LOST;
  call.finished = true;
  return true;
}

bool block_free(const TransferCall& call) {
  return look(call.block.auftr_art()) == shm::kIdle && look(call.block.server_lock()) == 0;
}

bool server_flag_up(const TransferCall& call) {
  return look(call.block.server_lock()) != 0;
}

void raise_client_lock(TransferCall& call) {
  put(call.block.client_lock(), 1);
  call.client_lock_up = true;
}

void lower_client_lock(TransferCall& call) {
  put(call.block.client_lock(), 0);
  call.client_lock_up = false;
}

void take_block_step(TransferCall& call) {
  if (call.step == kWaitFreeBlock) {
    note_function(call);
    if (!block_free(call)) {
      nap_for(call, kBusyNapMs);
      return;
    }
    raise_client_lock(call);
    call.step = kCheckServerFlag;
    return;
  }
  if (!server_flag_up(call)) {
    call.step = kPost;
    return;
  }
  lower_client_lock(call);
  nap_for(call, kBusyNapMs);
  call.step = kWaitFreeBlock;
}

bool post_after_copy(TransferCall& call) {
  if (server_flag_up(call)) {
    lower_client_lock(call);
    call.step = kWaitFreeBlock;
    return false;
  }
  lower_client_lock(call);
  write_request_fields(call);
  hand_over(call);
  return true;
}

void write_request_fields(const TransferCall& call) {
  const TransferRequest& r = call.req;
  const shm::BlockView& b = call.block;
  b.write_address(r.address, [](auto field, auto value) { put(field, value); });
  if (r.kind == JobKind::kPoll) put(b.raster(), r.raster);
  put(b.auftr_stat(), shm::kPending);
  // Last: the store that makes the request visible to the server; its
  // sequentially consistent order includes release.
  put(b.auftr_art(), r.auftr_art);
}

void copy_status(TransferCall& call) {
  const std::uint8_t stat3964 = look(call.block.stat3964());
  *call.req.stat3964 = stat3964;
  call.entry->stat3964 = stat3964;
  const std::uint8_t stat512 = look(call.block.stat512());
  *call.req.stat512 = stat512;
  call.entry->stat512 = stat512;
}

void note_function(TransferCall& call) {
  call.entry->funktion = funktion_of(call.req.kind);
}

void hand_over(TransferCall& call) {
  call.result = RK512_OK;
  call.entry->result = RK512_OK;
  copy_status(call);
  record_started_job(*call.entry, funktion_of(call.req.kind), call.req.destination,
                     call.req.address.dwanz, call.armed);
  ring_server(call.segment);  // the request is complete and the own flag down
}

bool copy_words_to_block(TransferCall& call) {
  unsigned char* buffer = checked_block_buffer(call);
  // The buffer may be another client's by now: never write into it then.
  // A lost block also explains buffer fields that a wipe has zeroed.
  if (block_lost(call)) return false;
  if (buffer == nullptr) {
    refuse_bad_buffer(call);
    return false;
  }
  put_words(buffer, call.req.source, static_cast<std::size_t>(bytes_of(call.req.address.dwanz)));
  return !block_lost(call);
}

bool copy_words_from_block(TransferCall& call) {
  const unsigned char* buffer = checked_block_buffer(call);
  if (block_lost(call)) return false;
  if (buffer == nullptr) {
    refuse_bad_buffer(call);
    return false;
  }
  // Through a copy of our own: words that a wipe or a new owner may have
  // changed during the copy must not reach the caller.
  const std::size_t bytes = static_cast<std::size_t>(bytes_of(call.req.address.dwanz));
  unsigned char words[2 * request::kMaxWords];
  shm::copy_from_segment(words, buffer, bytes);
  if (block_lost(call)) return false;
  std::memcpy(call.req.destination, words, bytes);
  return true;
}

}  // namespace rk512::client
