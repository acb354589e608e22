// The shared segment from the server's side: creation, take-over of a
// segment left by a dead server, initialisation and removal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "rk512_shm_layout.h"

namespace rk512::server {

// The server's record in its own part of the header (bytes 0 to 515), by
// which a starting server tells a live owner from a dead one.
namespace record {
inline constexpr std::size_t kMagic = shm::kRecordMagic;          // uint32
inline constexpr std::size_t kServerPid = shm::kRecordServerPid;  // int32
inline constexpr std::uint32_t kMagicValue = shm::kRecordMagicValue;
static_assert(kServerPid + 4 <= shm::kServerPrivateSize);
}  // namespace record

inline shm::Field<std::uint32_t> record_magic(const shm::SegmentView& s) {
  return shm::Field<std::uint32_t>(s.base() + record::kMagic);
}
inline shm::Field<std::int32_t> record_server_pid(const shm::SegmentView& s) {
  return shm::Field<std::int32_t>(s.base() + record::kServerPid);
}

// Whose an existing segment is, by its creator and its owner (shm_perm.cuid
// and shm_perm.uid): ours only when both are the server's effective user.
// Either of them may remove the segment and change its mode and owner at any
// time, so a segment that another user made, even one handed to us, stays
// in that user's hands: taken over, it would give that user the link.
enum class Ownership {
  kOurs,
  kOtherOwner,    // owned by another user (whoever created it)
  kOtherCreator,  // owned by us, but created by another user
};
Ownership judge_ownership(uid_t creator, uid_t owner, uid_t effective);

// A user for a message: "nobody (uid 65534)", or "uid 4711" without a name.
std::string user_text(uid_t uid);

class ServerSegment {
 public:
  enum class Outcome {
    kCreated,      // a new segment
    kReplaced,     // a too small one of a dead server was removed, a new one created
    kTakenOver,    // a segment left by a dead server, used in place
    kServerAlive,  // the recorded server runs: do not start
    kForeign,      // a segment without our record, of any size: leave it alone
    kForeignUser,  // another user's segment (Ownership), whatever it holds: leave it alone
    kFailed,       // an operating-system failure, in error
  };
  struct OpenResult {
    Outcome outcome = Outcome::kFailed;
    pid_t other_pid = 0;  // kServerAlive: the running server
    std::string error;    // kFailed: what failed; otherwise a note or empty
    // kForeignUser: whose it is.
    Ownership ownership = Ownership::kOurs;
    uid_t creator_uid = 0;
    uid_t owner_uid = 0;
  };

  ServerSegment() = default;
  ~ServerSegment();
  ServerSegment(const ServerSegment&) = delete;
  ServerSegment& operator=(const ServerSegment&) = delete;

  // Creates the segment under key with IPC_CREAT | IPC_EXCL and mode, or
  // takes over or replaces an existing one of our effective user, whose
  // mode it then sets to mode (a failure to do so is kFailed). Attached on
  // every outcome but kServerAlive, kForeign, kForeignUser and kFailed.
  OpenResult open(key_t key, mode_t mode);

  // Records own_pid, clears the wake word and ring marks, the link fields
  // and server_stat, zeroes every block (auftr_art 255) and the data area.
  void initialise(pid_t own_pid) const;

  shm::SegmentView view() const { return shm::SegmentView(base_); }
  int id() const { return id_; }
  // shm_nattch, or -1 when it cannot be read.
  int attach_count() const;
  // The permission bits the segment has, read afresh; -1 when they cannot
  // be read.
  int mode() const;
  // Marks the segment for removal and detaches it; false when IPC_RMID
  // failed, with its reason in error when given.
  bool remove(std::string* error = nullptr);

 private:
  bool attach(std::string* error);
  void detach();

  int id_ = -1;
  unsigned char* base_ = nullptr;
};

}  // namespace rk512::server
