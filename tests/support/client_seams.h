// The client library's seams for tests in its own process: the look hook,
// the store hook and the tick source, each put in place for a scope and
// taken out again at its end, and a log of the library's stores.
// For tests that link the static library, which holds the internal names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client_internal.h"
#include "rk512_shm_layout.h"

namespace rk512::test {

// Sets one of the library's hooks while it lives; nullptr again at its end
// or at end().
template <typename Hook, Hook* slot>
class ScopedHook {
 public:
  explicit ScopedHook(Hook hook) { *slot = hook; }
  ~ScopedHook() { end(); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
  void end() { *slot = nullptr; }
};

using ScopedLookHook = ScopedHook<client::LookHook, &client::look_hook>;
using ScopedStoreHook = ScopedHook<client::StoreHook, &client::store_hook>;

// The library's clock while it lives: 100 ticks a second that move only
// when the test moves them, or by per_read at every read. on_read, if set,
// runs at every read before the clock moves. One at a time.
class FakeTicks {
 public:
  explicit FakeTicks(std::uint32_t start = 1000, std::uint32_t per_read = 0)
      : now_(start), per_read_(per_read) {
    current_ = this;
    client::set_tick_source(read);
  }
  ~FakeTicks() {
    client::set_tick_source(nullptr);
    current_ = nullptr;
  }
  FakeTicks(const FakeTicks&) = delete;
  FakeTicks& operator=(const FakeTicks&) = delete;

  std::uint32_t now() const { return now_; }
  void set(std::uint32_t ticks) { now_ = ticks; }
  void advance(std::uint32_t ticks) { now_ += ticks; }
  std::function<void()> on_read;

 private:
  static std::uint32_t read() {
    FakeTicks& ticks = *current_;
    if (ticks.on_read) ticks.on_read();
    ticks.now_ += ticks.per_read_;
    return ticks.now_;
  }
  static inline FakeTicks* current_ = nullptr;
  std::uint32_t now_;
  std::uint32_t per_read_;
};

// Names every store of the library into one job block, the link fields or
// the data area, in the order the library makes them: the request fields by
// name ("dwtyp", "dbnr", ...), the flags and codes with their value
// ("client_lock=1", "auftr_stat=0", "auftr_art=2", "link_req=1"), and
// "words" for a copy into the data area. segment is the library's own
// mapping, so that the addresses compare equal. One at a time.
class StoreLog {
 public:
  StoreLog(shm::SegmentView segment, int block)
      : segment_(segment), block_(segment.block(block)), hook_(record) {
    current_ = this;
  }
  ~StoreLog() { current_ = nullptr; }
  StoreLog(const StoreLog&) = delete;
  StoreLog& operator=(const StoreLog&) = delete;

  // The stores so far, each followed by one blank.
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  static void record(const unsigned char* field) {
    StoreLog& log = *current_;
    log.text_ += log.name_of(field);
    log.text_ += ' ';
  }

  template <typename T>
  static std::string with_value(const char* name, shm::Field<T> field) {
    return std::string(name) + "=" + std::to_string(static_cast<int>(field.load()));
  }

  std::string name_of(const unsigned char* f) const {
    const shm::BlockView& b = block_;
    const shm::SegmentView& s = segment_;
    if (f == b.client_lock().address()) return with_value("client_lock", b.client_lock());
    if (f == b.auftr_stat().address()) return with_value("auftr_stat", b.auftr_stat());
    if (f == b.auftr_art().address()) return with_value("auftr_art", b.auftr_art());
    if (f == s.link_req().address()) return with_value("link_req", s.link_req());
    const struct {
      const unsigned char* address;
      const char* name;
    } plain[] = {
        {b.dwtyp().address(), "dwtyp"},
        {b.dbnr().address(), "dbnr"},
        {b.dwnr().address(), "dwnr"},
        {b.dwanz().address(), "dwanz"},
        {b.kmbyte().address(), "kmbyte"},
        {b.kmbit().address(), "kmbit"},
        {b.cpu_nr().address(), "cpu_nr"},
        {b.raster().address(), "raster"},
        {s.link_req_pid().address(), "link_req_pid"},
        {s.link_bufsize().address(), "link_bufsize"},
        {s.link_timeout().address(), "link_timeout"},
    };
    for (const auto& field : plain)
      if (f == field.address) return field.name;
    if (f >= s.data_area() && f < s.data_area() + shm::kDataSize) return "words";
    return "other";
  }

  static inline StoreLog* current_ = nullptr;
  shm::SegmentView segment_;
  shm::BlockView block_;
  std::string text_;
  ScopedStoreHook hook_;
};

}  // namespace rk512::test
