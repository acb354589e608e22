/*
 * Keeps a set of data blocks and their coordination flags in one image and carries out the reads
 * and writes of both sides on it. open() parses the block list, sizes the image and, given a path,
 * loads the store; after that the list is fixed, so index_of() searches it without the lock. Each
 * job call then takes the mutex, runs refusal(), tests the named flag, and saves the whole image
 * if it changed. A failed save puts the old words and flag back before the lock is released, and
 * changed() runs after that release.
 */
#include "host_blocks.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <set>

#include "option_blocks.h"
#include "request_rules.h"

namespace rk512::server {

namespace {

// Tested before each use of a flag, because it bounds both the array index and the shift: byte 254
// with bit 7 names a flag, byte 255 or bit 8 names none.
bool names_flag(std::uint8_t flag_byte, std::uint8_t flag_bit) {
  return flag_byte < kHostFlagBytes && flag_bit <= 7;
}

std::uint8_t flag_mask(std::uint8_t flag_bit) {
  return static_cast<std::uint8_t>(1u << flag_bit);
}

// Only for a flag that names_flag() accepts.
bool is_set(const HostImage& image, std::uint8_t flag_byte, std::uint8_t flag_bit) {
  return (image.flags[flag_byte] & flag_mask(flag_bit)) != 0;
}

void put_flag(HostImage* image, std::uint8_t flag_byte, std::uint8_t flag_bit, bool on) {
  std::uint8_t& byte = image->flags[flag_byte];
  byte = static_cast<std::uint8_t>(on ? byte | flag_mask(flag_bit) : byte & ~flag_mask(flag_bit));
}

}  // namespace

std::unique_ptr<HostBlocks> HostBlocks::open(const std::string& list, const std::string& store_path,
                                             std::string* error, HostOpenNote* note) {
  std::vector<BlockRange> ranges;
  if (!parse_block_list(list, "host blocks", &ranges, error)) return nullptr;
  // Counted as they are listed, stopping one past the most: D2-65535 alone
  // would be 64 K blocks.
  std::set<HostBlockId> listed;
  // The set drops blocks listed twice before they count against the limit. The long counter can
  // pass 65535, where a 16-bit one would wrap to 0 and never end. Insertion stops at 1025 entries,
  // enough to tell that the limit is broken.
  for (const BlockRange& r : ranges)
    for (long db = r.first; db <= r.last && listed.size() <= kMaxHostBlocks; ++db)
      listed.insert({r.dwtyp, static_cast<std::uint16_t>(db)});
  if (listed.size() > kMaxHostBlocks) {
    *error = "host blocks: \"" + list + "\" names more than " + std::to_string(kMaxHostBlocks) +
             " blocks";
    return nullptr;
  }
  // The set hands the ids over in ascending order without duplicates; index_of() and the store's
  // block list both depend on that order.
  const std::vector<HostBlockId> ids(listed.begin(), listed.end());

  std::unique_ptr<HostBlocks> blocks(new HostBlocks());
  blocks->image_.blocks = ids;
  blocks->image_.words.assign(ids.size(), HostWords{});
  blocks->counters_.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) blocks->counters_[i].id = ids[i];
  HostOpenNote found;
  if (!store_path.empty()) {
    HostStore store(store_path);
    if (!store.load(&blocks->image_, &found.store_found, &found.not_in_store, error))
      return nullptr;
    // With no file yet, trying to create one now shows an unusable directory at start instead of
    // at the first change.
    if (!found.store_found && !store.check_writable(error)) return nullptr;
    blocks->store_.emplace(std::move(store));
  }
  if (note) *note = std::move(found);
  return blocks;
}

// Binary search in the sorted list; the position found is also the index into image_.words and
// counters_, which open() filled in the same order. -1 means the block is not in the list.
int HostBlocks::index_of(char area, std::uint16_t db) const {
  const HostBlockId id{area, db};
  const auto at = std::lower_bound(image_.blocks.begin(), image_.blocks.end(), id);
  if (at == image_.blocks.end() || *at != id) return -1;
  return static_cast<int>(at - image_.blocks.begin());
}

// Callers pass flag only when the flag's state differs from flag_on: the undo sets it to !flag_on
// without having looked at the old state. They must also have passed refusal(), since neither
// index nor dw is checked here.
HostOutcome HostBlocks::put_durably(int index, int dw, std::span<const std::uint16_t> words,
                                    bool flag, std::uint8_t flag_byte, std::uint8_t flag_bit,
                                    bool flag_on, bool* moved) {
  auto target = image_.words[static_cast<std::size_t>(index)].begin() + dw;
  *moved = flag || !std::equal(words.begin(), words.end(), target);
  if (!*moved) return HostOutcome::kDone;
  // The store saves the image itself, so the image has to change first and the old words are kept
  // aside for the undo.
  std::copy(target, target + static_cast<std::ptrdiff_t>(words.size()), undo_.begin());
  std::copy(words.begin(), words.end(), target);
  if (flag) put_flag(&image_, flag_byte, flag_bit, flag_on);
  if (!store()) {
    std::copy_n(undo_.begin(), words.size(), target);
    if (flag) put_flag(&image_, flag_byte, flag_bit, !flag_on);
    *moved = false;
    return HostOutcome::kStoreFailed;
  }
  changes_.fetch_add(1);
  return HostOutcome::kDone;
}

// Called with the mutex held, so the count belongs to the state the call saw: a flag set right
// after a kNotYet moves changes() past it and cannot be missed.
HostResult HostBlocks::result(HostOutcome outcome, std::uint8_t error) const {
  return HostResult{outcome, error, changes_.load()};
}

std::optional<HostResult> HostBlocks::refusal(char area, int index, int dw, std::size_t count) {
  // Tested before the index, so that a wrong data type is answered with 0x0C and not with
  // kNotHostBlock.
  if (!request::is_data_type(area)) {
    ++refused_request_;
    return result(HostOutcome::kRefused, kHostRequestError);
  }
  if (index < 0) return result(HostOutcome::kNotHostBlock);
  if (count == 0) {
    ++refused_request_;
    return result(HostOutcome::kRefused, kHostRequestError);
  }
  // dw is tested for below zero before the cast, since -1 as an unsigned size plus a count of 1
  // would wrap to 0 and pass. With 2048 words a block, dw 2040 takes 8 words and refuses 9.
  if (dw < 0 || static_cast<std::size_t>(dw) + count > static_cast<std::size_t>(kHostBlockWords)) {
    ++counters_[static_cast<std::size_t>(index)].refused_past_end;
    return result(HostOutcome::kRefused, kHostNotAccessible);
  }
  return std::nullopt;
}

bool HostBlocks::store() {
  if (!store_) return true;
  std::string error;
  if (store_->save(image_, &error)) return true;
  last_store_error_ = error;
  return false;
}

void HostBlocks::changed() {
  if (on_change_) on_change_();
}

HostResult HostBlocks::controller_send(char area, std::uint16_t db, int dw,
                                       std::span<const std::uint16_t> words, std::uint8_t flag_byte,
                                       std::uint8_t flag_bit, WallTime now) {
  const int index = index_of(area, db);
  HostResult answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set ahead of refusal(), whose answer may end the call; the index can still be -1 here.
    if (index >= 0) counters_[static_cast<std::size_t>(index)].last_telegram = now;
    if (auto refused = refusal(area, index, dw, words.size())) return *refused;
    HostBlockCounters& counters = counters_[static_cast<std::size_t>(index)];
    const bool flag = names_flag(flag_byte, flag_bit);
    if (flag && is_set(image_, flag_byte, flag_bit)) {
      ++counters.refused_flag_set;
      return result(HostOutcome::kRefused, kHostFlagSet);
    }
    // From here on a named flag is known to be clear, which put_durably() needs for its undo.
    bool moved = false;
    if (put_durably(index, dw, words, flag, flag_byte, flag_bit, true, &moved) !=
        HostOutcome::kDone) {
      ++counters.store_failures;
      return result(HostOutcome::kStoreFailed, kHostNotAccessible);
    }
    ++counters.sends;
    if (flag) ++counters.flags_set;
    answer = result(HostOutcome::kDone);
    // The same words again with no flag named leave nothing new for a waiter to see, so the
    // callback is skipped.
    if (!moved) return answer;
  }
  changed();
  return answer;
}

// Runs the tests of controller_send() without its change. The lock is dropped on return, so kDone
// reserves nothing and controller_send() tests everything again.
HostResult HostBlocks::controller_check(char area, std::uint16_t db, int dw, std::size_t count,
                                        std::uint8_t flag_byte, std::uint8_t flag_bit,
                                        WallTime now) {
  const int index = index_of(area, db);
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= 0) counters_[static_cast<std::size_t>(index)].last_telegram = now;
  if (auto refused = refusal(area, index, dw, count)) return *refused;
  if (names_flag(flag_byte, flag_bit) && is_set(image_, flag_byte, flag_bit)) {
    ++counters_[static_cast<std::size_t>(index)].refused_flag_set;
    return result(HostOutcome::kRefused, kHostFlagSet);
  }
  return result(HostOutcome::kDone);
}

HostResult HostBlocks::controller_fetch(char area, std::uint16_t db, int dw,
                                        std::span<std::uint16_t> words, std::uint8_t flag_byte,
                                        std::uint8_t flag_bit, WallTime now) {
  const int index = index_of(area, db);
  HostResult answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= 0) counters_[static_cast<std::size_t>(index)].last_telegram = now;
    if (auto refused = refusal(area, index, dw, words.size())) return *refused;
    HostBlockCounters& counters = counters_[static_cast<std::size_t>(index)];
    const bool flag = names_flag(flag_byte, flag_bit);
    if (flag && is_set(image_, flag_byte, flag_bit)) {
      ++counters.refused_flag_set;
      return result(HostOutcome::kRefused, kHostFlagSet);
    }
    // The flag is saved before any word is copied, so a failed save leaves the caller's words
    // untouched.
    if (flag) {
      put_flag(&image_, flag_byte, flag_bit, true);
      if (!store()) {
        put_flag(&image_, flag_byte, flag_bit, false);
        ++counters.store_failures;
        return result(HostOutcome::kStoreFailed, kHostNotAccessible);
      }
      changes_.fetch_add(1);
      ++counters.flags_set;
    }
    const auto source = image_.words[static_cast<std::size_t>(index)].begin() + dw;
    std::copy_n(source, words.size(), words.begin());
    ++counters.fetches;
    answer = result(HostOutcome::kDone);
    if (!flag) return answer;
  }
  changed();
  return answer;
}

HostResult HostBlocks::client_fetch(char area, std::uint16_t db, int dw,
                                    std::span<std::uint16_t> words, std::uint8_t flag_byte,
                                    std::uint8_t flag_bit) {
  const int index = index_of(area, db);
  HostResult answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto refused = refusal(area, index, dw, words.size())) return *refused;
    HostBlockCounters& counters = counters_[static_cast<std::size_t>(index)];
    const bool flag = names_flag(flag_byte, flag_bit);
    if (flag) {
      // The controller has not delivered yet: the flag stays as it is.
      if (!is_set(image_, flag_byte, flag_bit)) return result(HostOutcome::kNotYet);
      // Cleared and saved before the copy, under the same lock: a second client naming this flag
      // then gets kNotYet and not the same words.
      put_flag(&image_, flag_byte, flag_bit, false);
      if (!store()) {
        put_flag(&image_, flag_byte, flag_bit, true);
        ++counters.store_failures;
        return result(HostOutcome::kStoreFailed, kHostNotAccessible);
      }
      changes_.fetch_add(1);
      ++counters.flags_cleared;
    }
    const auto source = image_.words[static_cast<std::size_t>(index)].begin() + dw;
    std::copy_n(source, words.size(), words.begin());
    ++counters.client_fetches;
    answer = result(HostOutcome::kDone);
    if (!flag) return answer;
  }
  changed();
  return answer;
}

HostResult HostBlocks::client_write(char area, std::uint16_t db, int dw,
                                    std::span<const std::uint16_t> words, std::uint8_t flag_byte,
                                    std::uint8_t flag_bit) {
  const int index = index_of(area, db);
  HostResult answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto refused = refusal(area, index, dw, words.size())) return *refused;
    HostBlockCounters& counters = counters_[static_cast<std::size_t>(index)];
    // True only for a flag that is set now. A flag already clear is not passed on, so repeating
    // the same words then needs no save.
    const bool clears = names_flag(flag_byte, flag_bit) && is_set(image_, flag_byte, flag_bit);
    bool moved = false;
    if (put_durably(index, dw, words, clears, flag_byte, flag_bit, false, &moved) !=
        HostOutcome::kDone) {
      ++counters.store_failures;
      return result(HostOutcome::kStoreFailed, kHostNotAccessible);
    }
    ++counters.client_writes;
    if (clears) ++counters.flags_cleared;
    answer = result(HostOutcome::kDone);
    if (!moved) return answer;
  }
  changed();
  return answer;
}

bool HostBlocks::flag_set(std::uint8_t flag_byte, std::uint8_t flag_bit) const {
  if (!names_flag(flag_byte, flag_bit)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return is_set(image_, flag_byte, flag_bit);
}

HostStatusView HostBlocks::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  HostStatusView view;
  view.blocks = counters_;
  view.refused_request = refused_request_;
  // Bits are added up over the bytes: 0x03 and 0x80 give 3.
  view.flags_set_now =
      std::accumulate(image_.flags.begin(), image_.flags.end(), 0,
                      [](int sum, std::uint8_t byte) { return sum + std::popcount(byte); });
  return view;
}

std::string HostBlocks::last_store_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_store_error_;
}

HostImage HostBlocks::image() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return image_;
}

}  // namespace rk512::server
