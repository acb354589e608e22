/*
 * Finds out why a segment cannot be attached and puts the cause into one sentence for the user.
 * attach_hint tries the steps of an attach in order, from key path to key to segment to access,
 * and the first step that fails picks the text, mostly by errno. A refused access goes on to
 * access_hint, which compares the segment's group with the groups of the process and then with the
 * group database. Nothing is created, attached or remembered, so each call describes the state at
 * that moment.
 */
#include "attach_hint.h"

#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "rc_file.h"
#include "rk512_shm_layout.h"

namespace rk512::tool {

namespace {

// The library's own request: read and write for the owner's class.
constexpr int kLibraryMode = 0644;

// "rk512_server@NAME" for an rc-file that the packaged service reads
// (SYSCONFDIR/rk512/NAME.rc); how the service is started otherwise.
std::string service_hint(const std::string& rc_file) {
  // For "/etc/rk512/press.rc", base is "press.rc" and dir is "/etc/rk512", which gives the unit
  // rk512_server@press.
  const std::size_t slash = rc_file.rfind('/');
  const std::string base = slash == std::string::npos ? rc_file : rc_file.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? "" : rc_file.substr(0, slash);
  // The slash in "/rk512" makes the whole last directory name count: "/opt/myrk512" does not
  // match. The plain "rk512" covers a relative path.
  const bool service_dir =
      dir == "rk512" || (dir.size() >= 6 && dir.compare(dir.size() - 6, 6, "/rk512") == 0);
  // A file named just ".rc" would give an empty unit name, hence more than three characters.
  if (service_dir && base.size() > 3 && base.compare(base.size() - 3, 3, ".rc") == 0)
    return "start it: systemctl start rk512_server@" + base.substr(0, base.size() - 3);
  return "start rk512_server with this rc-file; the packaged service for line NAME reads "
         "/etc/rk512/NAME.rc and is started with systemctl start rk512_server@NAME";
}

// The gid column of /proc/sysvipc/shm for segment id; the file is readable
// by everybody, whatever the segment's mode.
bool gid_from_proc(int id, gid_t* gid) {
  // The columns are found by their names in the header line, not by fixed positions. Names must
  // match whole, so "cgid" is not taken for "gid".
  std::ifstream table("/proc/sysvipc/shm");
  std::string header;
  if (!std::getline(table, header)) return false;
  std::istringstream names(header);
  std::vector<std::string> columns;
  for (std::string name; names >> name;) columns.push_back(name);
  int id_column = -1, gid_column = -1;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == "shmid") id_column = static_cast<int>(i);
    if (columns[i] == "gid") gid_column = static_cast<int>(i);
  }
  if (id_column < 0 || gid_column < 0) return false;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // A row whose field count differs from the header's is skipped, as its values could not be
    // assigned to columns.
    if (values.size() != columns.size() ||
        values[static_cast<std::size_t>(id_column)] != std::to_string(id))
      continue;
    *gid = static_cast<gid_t>(std::stoul(values[static_cast<std::size_t>(gid_column)]));
    return true;
  }
  return false;
}

// Asks for the groups this process really has, which were fixed when the session began; the group
// database may say otherwise by now. The effective gid is tested separately because getgroups need
// not include it.
bool in_group_now(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  // If the second getgroups fails, got is -1 and the loop does not run, so the answer is false.
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

// True when the group database lists the user as a member of gid: added,
// but after this session began.
bool listed_in_group(gid_t gid) {
  // gr_mem need not name users who have gid as their primary group. That does no harm here, as
  // access_hint asks in_group_now first.
  const passwd* user = getpwuid(geteuid());
  const group* g = getgrgid(gid);
  if (user == nullptr || g == nullptr || g->gr_mem == nullptr) return false;
  for (char** member = g->gr_mem; *member != nullptr; ++member)
    if (std::strcmp(*member, user->pw_name) == 0) return true;
  return false;
}

std::string user_name() {
  const passwd* user = getpwuid(geteuid());
  return user != nullptr ? user->pw_name : std::to_string(geteuid());
}

std::string access_hint(const std::string& key_path, int id) {
  gid_t gid = 0;
  // When the kernel does not tell the segment's group, the key file's group stands in for it, and
  // the text in from tells the user so.
  bool known = segment_group(id, &gid);
  std::string from = "";
  if (!known) {
    struct stat st {};
    known = stat(key_path.c_str(), &st) == 0;
    // If stat failed, st is still all zero, but the check of known below returns before gid is
    // used.
    gid = st.st_gid;
    from = " (the group of the key file " + key_path + ")";
  }
  if (!known)
    return "you may not use the segment of " + key_path +
           ": its group's members may, and you are not one of them";
  const std::string name = group_name(gid);
  std::string hint =
      "you may not use the segment of " + key_path + ": it belongs to group " + name + from + ", ";
  // The order matters: someone whose process has the group already is stopped by the mode, and
  // advice to log in again would not help. Only after that does the database tell "added too late"
  // from "not a member".
  if (in_group_now(gid))
    return hint + "which you are in, but its mode does not let the group read and write it";
  if (listed_in_group(gid))
    return hint + "which you were added to after this session began: log in again (or run " +
           "newgrp " + name + ")";
  return hint + "which you are not in: sudo usermod -a -G " + name + " " + user_name() +
         ", then log in again";
}

}  // namespace

std::string group_name(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

// IPC_STAT needs read permission, which is just what a refused user may lack; the table in /proc
// then answers. *gid is written only when the result is true.
bool segment_group(int id, gid_t* gid) {
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) == 0) {
    *gid = ds.shm_perm.gid;
    return true;
  }
  return gid_from_proc(id, gid);
}

std::string attach_hint(const std::string& rc_file, const std::string& key_path) {
  if (key_path.empty()) return rc::no_key_path_message(rc_file);
  // ftok derives the key from the file itself, its inode and device, so the file must exist, and
  // one deleted and made anew can give another key.
  const key_t key = ftok(key_path.c_str(), shm::kKeyProjectId);
  if (key == static_cast<key_t>(-1))
    return "the key path " + key_path + " that " + rc_file + " names cannot be used (" +
           std::strerror(errno) + "): no server can have made its segment under it";
  // Asking for no access finds a segment whatever its mode.
  const int id = shmget(key, 0, 0);
  // The call above has no IPC_CREAT, so looking does not make a segment; ENOENT then means that
  // none exists under the key.
  if (id < 0) {
    if (errno == ENOENT)
      return "no rk512_server runs for " + rc_file + " (no segment under the key of " + key_path +
             "); " + service_hint(rc_file);
    return std::string("looking for the segment of ") + key_path + ": " + std::strerror(errno);
  }
  // Now with the server's size and access bits: EACCES tells of missing rights, EINVAL of a
  // segment smaller than kSegmentSize. If the segment vanished since the first look, the errno
  // text at the end reports it.
  if (shmget(key, shm::kSegmentSize, kLibraryMode) < 0) {
    if (errno == EACCES) return access_hint(key_path, id);
    if (errno == EINVAL)
      return "the segment under the key of " + key_path +
             " is smaller than the server's: some other program made it";
    return std::string("the segment of ") + key_path + ": " + std::strerror(errno);
  }
  // The library's look succeeds now: a server has come meanwhile.
  return "";
}

}  // namespace rk512::tool
