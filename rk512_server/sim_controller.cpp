#include "sim_controller.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "block_list.h"
#include "request_rules.h"
#include "rk512_error_numbers.h"

namespace rk512::server {

namespace {

// Every block number a job block can name, from the first that holds data.
constexpr long kFirstBlock = request::kFirstDataBlock;
constexpr long kLastBlock = 65535;

// RK512 error numbers the simulation answers with.
constexpr std::uint8_t kRequestError = error_numbers::kRk512RequestError;
constexpr std::uint8_t kNoSuchBlock = error_numbers::kRk512NoSuchBlock;
constexpr std::uint8_t kCpuStop = error_numbers::kRk512CpuStop;
// 3964R status of a job that cancel() ended: as for an abandoned exchange.
constexpr std::uint8_t kCancelled = 0xFF;

using parse::BlockRange;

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

  ControllerStatus check(const DataAddress& a) {
    ControllerStatus status;
    if (!take_time()) {
      status.stat3964 = kCancelled;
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
      return r.area == dwtyp && dbnr >= r.first && dbnr <= r.last;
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

// D<n>, X<n>, D<n>-<m> or X<n>-<m>, separated by commas, blanks around
// each passed over.
parse::BlockListForm list_form() {
  parse::BlockListForm form;
  form.lowest = kFirstBlock;
  form.highest = kLastBlock;
  form.blanks = true;
  return form;
}

}  // namespace

std::unique_ptr<Controller> make_sim_controller(const SimOptions& options, std::string* error) {
  std::vector<BlockRange> ranges;
  parse::BlockListError why;
  // A list of blanks alone is no list: every block.
  if (!parse::block_list(options.blocks, list_form(), &ranges, &why) &&
      why.fault != parse::BlockListFault::kEmpty) {
    if (error)
      *error = "simulated blocks: \"" + why.item +
               "\" is not D<n>, X<n>, D<n>-<m> or X<n>-<m> with 2 <= n <= m <= 65535";
    return nullptr;
  }
  return std::make_unique<SimController>(std::move(ranges), options.stop, options.delay_ms);
}

}  // namespace rk512::server
