#include "sim_controller.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "line_status.h"
#include "option_blocks.h"
#include "request_rules.h"
#include "rk512_error_numbers.h"
#include "rk512_job.h"
#include "rk512_telegram.h"

namespace rk512::server {

namespace {

// RK512 error numbers the simulation answers with.
constexpr std::uint8_t kRequestError = error_numbers::kRk512RequestError;
constexpr std::uint8_t kNoSuchBlock = error_numbers::kRk512NoSuchBlock;
constexpr std::uint8_t kCpuStop = error_numbers::kRk512CpuStop;
// 3964R status of a job that cancel() ended, as the line gives it: the job
// in flight is lost with the line, a later one finds it down.
const std::uint8_t kCancelledInFlight = line::stat3964_for(line::LineCause::kLineLost);
const std::uint8_t kCancelledBefore = line::stat3964_for(line::LineCause::kLineDown);

class SimController final : public Controller {
 public:
  SimController(std::vector<BlockRange> ranges, bool stop, int delay_ms)
      : ranges_(std::move(ranges)), stop_(stop), delay_ms_(delay_ms) {}

  ControllerStatus fetch(const DataAddress& address, std::uint16_t* words,
                         const GivenUp&) override {
    const ControllerStatus status = check(address);
    if (!status.ok()) return status;
    const Words& block = block_of(address);
    std::copy_n(block.begin() + address.dwnr, address.dwanz, words);
    return status;
  }

  ControllerStatus write(const DataAddress& address, const std::uint16_t* words,
                         const GivenUp&) override {
    const ControllerStatus status = check(address);
    if (!status.ok()) return status;
    Words& block = block_of(address);
    std::copy_n(words, address.dwanz, block.begin() + address.dwnr);
    return status;
  }

  void cancel() override {
    {
      std::lock_guard<std::mutex> lock(cancel_mutex_);
      cancelled_ = true;
    }
    cancel_wake_.notify_all();
  }

 private:
  using Words = std::array<std::uint16_t, request::kBlockWords>;

  // Takes the job's time first, as a real partner would, then answers; a
  // cancel cuts the time short. False once cancelled.
  bool take_time() {
    std::unique_lock<std::mutex> lock(cancel_mutex_);
    if (delay_ms_ > 0)
      cancel_wake_.wait_for(lock, std::chrono::milliseconds(delay_ms_),
                            [this] { return cancelled_; });
    return !cancelled_;
  }

  bool cancelled() {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    return cancelled_;
  }

  // In the line's order: what the telegram header cannot carry is refused at
  // once, before the line is looked at; then the line, then the partner.
  ControllerStatus check(const DataAddress& a) {
    ControllerStatus status;
    if (!line::fits_command_header(a)) {
      status.stat512 = kRequestError;
    } else if (cancelled()) {
      status.stat3964 = kCancelledBefore;
    } else if (!take_time()) {
      status.stat3964 = kCancelledInFlight;
    } else if (stop_) {
      status.stat512 = kCpuStop;
    } else if (!exists(a.dwtyp, a.dbnr)) {
      status.stat512 = kNoSuchBlock;
    } else if (!request::words_inside_block(a.dwnr, a.dwanz)) {
      status.stat512 = kRequestError;
    }
    return status;
  }

  bool exists(char dwtyp, std::uint16_t dbnr) const {
    if (!request::names_data_block(dwtyp, dbnr)) return false;
    if (ranges_.empty()) return true;
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const BlockRange& r) {
      return r.dwtyp == dwtyp && dbnr >= r.first && dbnr <= r.last;
    });
  }

  // Memory only for the blocks in use; a new block starts with all words 0.
  Words& block_of(const DataAddress& a) {
    const std::uint32_t key =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(a.dwtyp)) << 16) | a.dbnr;
    return blocks_[key];
  }

  std::vector<BlockRange> ranges_;
  bool stop_;
  int delay_ms_;
  std::unordered_map<std::uint32_t, Words> blocks_;
  std::mutex cancel_mutex_;
  std::condition_variable cancel_wake_;
  bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<Controller> make_sim_controller(const SimOptions& options, std::string* error) {
  std::vector<BlockRange> ranges;
  if (!is_blank(options.blocks) &&
      !parse_block_list(options.blocks, "simulated blocks", &ranges, error))
    return nullptr;
  return std::make_unique<SimController>(std::move(ranges), options.stop, options.delay_ms);
}

}  // namespace rk512::server
