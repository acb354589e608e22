// The controller over the serial line: each job of the job engine's worker
// becomes RK512 telegrams over 3964R, carried out by the line's loop on a
// thread of its own, while the worker waits for the outcome. The line's
// changes (lost, reopened) and its troubles go to the log.
#pragma once

#include <memory>
#include <string>

#include "controller.h"
#include "line_settings.h"
#include "options.h"

namespace rk512::server {

class Logger;

// Where the line's state goes besides the log: the live status in the
// segment, which exists only once the segment does. Called from the line's
// thread.
class LineStatusSink {
 public:
  virtual ~LineStatusSink() = default;
  virtual void line_up() = 0;
  virtual void line_down() = 0;
  virtual void reopen_attempt() = 0;
  virtual void retry() = 0;
  virtual void nak() = 0;
  virtual void bcc_error() = 0;
  virtual void late_reaction_dropped() = 0;
  virtual void own_telegram_answered() = 0;
};

class LineController final : public Controller {
 public:
  // Opens port and starts the line's thread. nullptr, with the reason in
  // *error, when the port cannot be opened or the trace file not written.
  static std::unique_ptr<LineController> open(const std::string& port,
                                              const line::LineSettings& settings,
                                              const LineOptions& options, Logger& log,
                                              std::string* error);
  ~LineController() override;  // stops the line: settings restored, lock released

  ControllerStatus fetch(const DataAddress& address, std::uint16_t* words) override;
  ControllerStatus write(const DataAddress& address, const std::uint16_t* words) override;
  void cancel() override;

  // From now on (nullptr: no longer) the line's events also go to sink,
  // starting with the line's present state. Any thread.
  void attach_status(LineStatusSink* sink);

  struct Impl;

 private:
  explicit LineController(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rk512::server
