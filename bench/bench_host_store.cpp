// The time of one durable store of the host blocks (one client write of
// one word: the whole file written, synced, renamed, the directory synced)
// for 1, 10, 256 and 1024 blocks, and of loading the file at start. The
// file goes into a fresh temporary directory, or into the directory given
// as the first argument (to measure the disk the store will live on).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "host_blocks.h"
#include "test_support.h"

namespace {

constexpr int kStores = 40;

using rk512::bench::Clock;
using rk512::bench::ms_between;

bool measure(const std::string& dir, int blocks) {
  const std::string path = dir + "/bench.store." + std::to_string(blocks);
  const std::string list = "D2-" + std::to_string(1 + blocks);
  std::string error;
  auto host = rk512::server::HostBlocks::open(list, path, &error);
  if (!host) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  std::vector<double> ms;
  for (int i = 0; i < kStores; ++i) {
    const std::uint16_t word = static_cast<std::uint16_t>(i + 1);
    const auto start = Clock::now();
    const auto r = host->client_write('D', 2, 0, {&word, 1}, 255, 15);
    ms.push_back(ms_between(start, Clock::now()));
    if (!r.done()) {
      std::fprintf(stderr, "store failed: %s\n", host->last_store_error().c_str());
      return false;
    }
  }
  host.reset();
  const auto start = Clock::now();
  host = rk512::server::HostBlocks::open(list, path, &error);
  const double load_ms = ms_between(start, Clock::now());
  const double kib = static_cast<double>(rk512::server::host_store_size(blocks)) / 1024;
  std::printf(
      "%5d blocks (%7.0f KiB): store median %7.2f ms  min %7.2f ms  max %7.2f ms;"
      "  load %6.2f ms\n",
      blocks, kib, rk512::bench::median(ms), *std::min_element(ms.begin(), ms.end()),
      *std::max_element(ms.begin(), ms.end()), load_ms);
  unlink(path.c_str());
  return host != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  rk512::test::TempDir temp;
  const std::string dir = argc > 1 ? argv[1] : temp.path();
  std::printf("host store in %s, %d stores each\n", dir.c_str(), kStores);
  for (const int blocks : {1, 10, 256, 1024})
    if (!measure(dir, blocks)) return 1;
  return 0;
}
