#include "server_segment.h"

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "process.h"

namespace rk512::server {

namespace {

// A segment can vanish or appear between our calls when another program
// works on the same key; a few rounds settle that.
constexpr int kOpenAttempts = 5;

// errno first, before anything else can change it.
std::string system_error(const char* what) {
  const int error = errno;
  return std::string(what) + ": " + std::strerror(error);
}

// The record's two fields must lie inside a segment for it to carry one.
constexpr std::size_t kRecordSize = record::kServerPid + 4;

}  // namespace

Ownership judge_ownership(uid_t creator, uid_t owner, uid_t effective) {
  if (owner != effective) return Ownership::kOtherOwner;
  if (creator != effective) return Ownership::kOtherCreator;
  return Ownership::kOurs;
}

std::string user_text(uid_t uid) {
  const std::string number = "uid " + std::to_string(uid);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return number;
  return std::string(found->pw_name) + " (" + number + ")";
}

ServerSegment::~ServerSegment() {
  detach();
}

ServerSegment::OpenResult ServerSegment::open(key_t key, mode_t mode) {
  OpenResult result;
  bool replaced = false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    id_ = shmget(key, shm::kSegmentSize, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
    if (id_ >= 0) {
      if (!attach(&result.error)) return result;
      result.outcome = replaced ? Outcome::kReplaced : Outcome::kCreated;
      return result;
    }
    if (errno != EEXIST) {
      result.error = system_error("shmget (create)");
      return result;
    }
    id_ = shmget(key, 0, 0);
    if (id_ < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: create it
      result.error = system_error("shmget (existing segment)");
      return result;
    }
    shmid_ds ds{};
    if (shmctl(id_, IPC_STAT, &ds) != 0) {
      result.error = system_error("shmctl IPC_STAT");
      return result;
    }
    // Before anything else, and without attaching: what another user holds
    // is not ours to read, wipe, re-mode or remove, whatever it carries.
    result.ownership = judge_ownership(ds.shm_perm.cuid, ds.shm_perm.uid, geteuid());
    if (result.ownership != Ownership::kOurs) {
      result.outcome = Outcome::kForeignUser;
      result.creator_uid = ds.shm_perm.cuid;
      result.owner_uid = ds.shm_perm.uid;
      return result;
    }
    if (!attach(&result.error)) return result;
    const shm::SegmentView s = view();
    // Without our record the segment belongs to some other program whose
    // key happens to be the same, whatever its size: removing or wiping it
    // would destroy its data.
    if (ds.shm_segsz < kRecordSize || record_magic(s).load() != record::kMagicValue) {
      detach();
      result.outcome = Outcome::kForeign;
      return result;
    }
    const pid_t recorded = record_server_pid(s).load();
    if (recorded != getpid() && process_alive(recorded)) {
      detach();
      id_ = -1;
      result.outcome = Outcome::kServerAlive;
      result.other_pid = recorded;
      return result;
    }
    // Ours, from a server that is gone, but too small for the layout.
    if (ds.shm_segsz < static_cast<std::size_t>(shm::kSegmentSize)) {
      detach();
      if (shmctl(id_, IPC_RMID, nullptr) != 0) {
        result.error = system_error("shmctl IPC_RMID (segment too small)");
        return result;
      }
      id_ = -1;
      replaced = true;
      continue;
    }
    // The mode must be ours before any client trusts the segment: one left
    // wider than asked would let others read and write the link.
    if ((ds.shm_perm.mode & 0777) != mode) {
      ds.shm_perm.mode =
          static_cast<decltype(ds.shm_perm.mode)>((ds.shm_perm.mode & ~0777u) | mode);
      if (shmctl(id_, IPC_SET, &ds) != 0) {
        result.error = system_error("shmctl IPC_SET (setting the mode)");
        detach();
        return result;
      }
    }
    result.outcome = Outcome::kTakenOver;
    return result;
  }
  result.error = "the segment's key keeps changing hands";
  return result;
}

void ServerSegment::initialise(pid_t own_pid) const {
  const shm::SegmentView s = view();
  // The record first, so that a server starting meanwhile sees us alive.
  record_magic(s).store(record::kMagicValue);
  record_server_pid(s).store(own_pid);
  // No ring marks: a predecessor's clients are not this server's.
  shm::zero_segment_bytes(s.base() + shm::wake::kWord, shm::wake::kEnd - shm::wake::kWord);

  s.link_req_pid().store(0);
  s.link_pid().store(0);
  s.link_req().store(0);
  s.link_auftr_nr().store(0);
  s.link_bufsize().store(0);
  s.link_timeout().store(0);
  s.server_stat().store(shm::kNoAnswer);
  for (int i = 0; i < shm::kBlockCount; ++i) {
    const shm::BlockView b = s.block(i);
    // Not allocated before anything else changes, so that a client still
    // attached from a dead server's time sees its block gone at once.
    b.auftr_art().store(shm::kNotAllocated);
    shm::zero_segment_bytes(b.address() + 1, shm::kBlockSize - 1);
  }
  shm::zero_segment_bytes(s.base() + shm::kBlocksOffset + shm::kBlockCount * shm::kBlockSize,
                          shm::kDataOffset + shm::kDataSize -
                              (shm::kBlocksOffset + shm::kBlockCount * shm::kBlockSize));
}

int ServerSegment::attach_count() const {
  shmid_ds ds{};
  if (id_ < 0 || shmctl(id_, IPC_STAT, &ds) != 0) return -1;
  return static_cast<int>(ds.shm_nattch);
}

int ServerSegment::mode() const {
  shmid_ds ds{};
  if (id_ < 0 || shmctl(id_, IPC_STAT, &ds) != 0) return -1;
  return static_cast<int>(ds.shm_perm.mode & 0777);
}

bool ServerSegment::remove(std::string* error) {
  const bool removed = id_ >= 0 && shmctl(id_, IPC_RMID, nullptr) == 0;
  // Taken before the detach, whose shmdt may set errno anew.
  if (!removed && error != nullptr) *error = std::strerror(id_ >= 0 ? errno : EINVAL);
  detach();
  id_ = -1;
  return removed;
}

bool ServerSegment::attach(std::string* error) {
  void* p = shmat(id_, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    *error = system_error("shmat");
    return false;
  }
  base_ = static_cast<unsigned char*>(p);
  return true;
}

void ServerSegment::detach() {
  if (base_ != nullptr) shmdt(base_);
  base_ = nullptr;
}

}  // namespace rk512::server
