// The controller over the serial line: each job of the job engine's worker
// becomes RK512 telegrams over 3964R, carried out by the line's loop on a
// thread of its own, while the worker waits for the outcome. The line's
// changes (lost, reopened) and its troubles go to the log and, once the
// segment exists, to the live status.
#pragma once

#include <memory>
#include <string>

#include "controller.h"
#include "line_settings.h"
#include "link_options.h"

namespace rk512::server {

class HostBlocks;
class Logger;
class ServerStatus;

class LineController final : public Controller {
 public:
  // Opens port and starts the line's thread. nullptr, with the reason in
  // *error, when the port cannot be opened or the trace file not written.
  // The controller's own SEND and FETCH on host_blocks (nullptr: none) are
  // carried out there; host_blocks outlives the controller.
  static std::unique_ptr<LineController> open(const std::string& port,
                                              const line::LineSettings& settings,
                                              const line::LineOptions& options, Logger& log,
                                              std::string* error,
                                              HostBlocks* host_blocks = nullptr);
  ~LineController() override;  // stops the line: settings restored, lock released

  ControllerStatus fetch(const DataAddress& address, std::uint16_t* words,
                         const GivenUp& given_up) override;
  ControllerStatus write(const DataAddress& address, const std::uint16_t* words,
                         const GivenUp& given_up) override;
  void withdraw() override;
  void cancel() override;

  // From now on (nullptr: no longer) the line's events also go to the live
  // status, starting with the line's present state. Any thread.
  void attach_status(ServerStatus* status);

  struct Impl;

 private:
  explicit LineController(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rk512::server
