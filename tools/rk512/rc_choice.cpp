/*
 * Falls through the possible sources in order, first match wins, and returns with the path the
 * reason it was taken. The directory is listed only when neither option nor the environment names
 * a file, and a path that was named is returned without a look at the disk.
 */
#include "rc_choice.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace rk512::tool {

namespace {

// The names of the regular files NAME.rc in dir, sorted; none when it cannot be read.
std::vector<std::string> rc_files_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    // The size test stands first so that size() - 3 cannot wrap; the bare name ".rc" and hidden
    // files are no candidates.
    if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".rc") != 0 || name[0] == '.')
      continue;
    struct stat st {};
    // stat follows symbolic links, so a link NAME.rc to a regular file counts too.
    if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

RcChoice choose_rc_file(const std::string& c_option, const std::string& line, const char* rc_env,
                        const std::string& etc) {
  if (!c_option.empty()) return {c_option, "given with -c"};
  const std::string dir = etc + "/rk512";
  if (!line.empty()) return {dir + "/" + line + ".rc", "the line " + line + " given with --line"};
  if (rc_env != nullptr && *rc_env != '\0') return {rc_env, "from $RK512_RC"};
  const std::vector<std::string> found = rc_files_in(dir);
  if (found.size() == 1) return {dir + "/" + found[0], "the only rc-file in " + dir + "/"};
  const std::string fallback = etc + "/rk512.rc";
  if (found.empty()) return {fallback, "no rc-file in " + dir + "/"};
  std::string names;
  // a.rc and b.rc give "2 rc-files in /etc/rk512/ (a.rc, b.rc)".
  for (const std::string& name : found) names += (names.empty() ? "" : ", ") + name;
  return {fallback, std::to_string(found.size()) + " rc-files in " + dir + "/ (" + names +
                        "): choose one with --line NAME"};
}

std::string etc_dir() {
  const char* dir = std::getenv("RK512_ETC_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/etc";
}

}  // namespace rk512::tool
