// Test helpers for the line library: byte strings printed as hex, and a fake
// clock that drives the 3964R engine's timers. Nothing here sleeps.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_3964r.h"

namespace rk512::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(const Bytes& bytes) {
  std::string text;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02X", text.empty() ? "" : " ", b);
    text += buf;
  }
  return text;
}

// The engine with a clock that exists only here: timers the engine arms get
// a deadline; advance() moves the clock and fires what falls due, in order.
class EngineHarness {
 public:
  explicit EngineHarness(const line::EngineSettings& settings = {}) : engine(settings) {}

  line::Engine3964r engine;
  std::int64_t now = 0;
  std::array<std::optional<std::int64_t>, line::kTimerCount> deadline{};

  void run(const line::Actions& actions) {
    for (const line::Action& a : actions) {
      switch (a.kind) {
        case line::Action::Kind::kWrite:
          wire_.insert(wire_.end(), a.bytes.begin(), a.bytes.end());
          break;
        case line::Action::Kind::kArmTimer:
          deadline[static_cast<std::size_t>(a.timer)] = now + a.ms;
          break;
        case line::Action::Kind::kCancelTimer:
          EXPECT_TRUE(deadline[static_cast<std::size_t>(a.timer)].has_value())
              << "cancel of a timer that is not armed";
          deadline[static_cast<std::size_t>(a.timer)].reset();
          break;
        default:
          results_.push_back(a);
      }
    }
    int armed = 0;
    for (const auto& d : deadline) armed += d.has_value();
    EXPECT_LE(armed, 1) << "the engine keeps at most one timer armed";
  }

  void feed(const Bytes& bytes) {
    for (std::uint8_t b : bytes) run(engine.on_char({b, line::kNoLineError}));
  }
  void feed_char(line::LineChar c) { run(engine.on_char(c)); }
  void send(const Bytes& payload) { run(engine.send_block(payload)); }
  void accept() { run(engine.accept_received()); }

  // Moves the clock by ms, firing every deadline that falls within.
  void advance(std::int64_t ms) {
    const std::int64_t target = now + ms;
    for (;;) {
      std::optional<std::size_t> next;
      for (std::size_t i = 0; i < deadline.size(); ++i) {
        if (deadline[i] && *deadline[i] <= target && (!next || *deadline[i] < *deadline[*next]))
          next = i;
      }
      if (!next) break;
      now = *deadline[*next];
      deadline[*next].reset();
      run(engine.on_timer(static_cast<line::TimerId>(*next)));
    }
    now = target;
  }

  // The time until the armed timer falls due; nullopt when none is armed.
  std::optional<std::int64_t> time_left() const {
    for (const auto& d : deadline)
      if (d) return *d - now;
    return std::nullopt;
  }

  Bytes take_wire() { return std::exchange(wire_, {}); }
  std::vector<line::Action> take_results() { return std::exchange(results_, {}); }

 private:
  Bytes wire_;
  std::vector<line::Action> results_;
};

}  // namespace rk512::test
