// CPU time of another process, from /proc: what the benchmarks and the soak
// report for the server they run against.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace rk512::bench {

// utime + stime in clock ticks (sysconf(_SC_CLK_TCK) a second), or -1.
inline long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold blanks and parentheses: the fields start after the last ')'.
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  long utime = -1;
  long stime = -1;
  // Fields from the state (3rd) on; utime is the 14th, stime the 15th.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::atol(field.c_str());
    if (number == 15) stime = std::atol(field.c_str());
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Nanoseconds on CPU of all its threads (finer than the ticks), or -1 when
// the process is not there. A thread that ends while they are read is left out.
inline long long cpu_nanoseconds(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return -1;
  long long total = 0;
  for (const auto& task : tasks) {
    std::ifstream in(task.path() / "schedstat");
    long long on_cpu = 0;
    if (in >> on_cpu) total += on_cpu;
  }
  return total;
}

}  // namespace rk512::bench
