// The controller behind the server: the embedded simulation or the serial
// line. The job engine talks to this interface only.
#pragma once

#include <atomic>
#include <cstdint>

#include "data_address.h"

namespace rk512::server {

// Outcome of one controller job: the 3964R line status (0 = no line error)
// and the RK512 error number of the partner (0 = none).
struct ControllerStatus {
  std::uint8_t stat3964 = 0;
  std::uint8_t stat512 = 0;
  // The job never went to the controller: its client had given up on it
  // first (a failure; counted nowhere).
  bool withdrawn = false;
  bool ok() const { return stat3964 == 0 && stat512 == 0; }
};

// Set by the job engine once the client of a job has given up on it (its
// block released or given to another, its request withdrawn), read by the
// controller while the job runs.
using GivenUp = std::atomic<bool>;

class Controller {
 public:
  virtual ~Controller() = default;
  // Reads address.dwanz words into words. Called from one thread at a time.
  // A job whose given_up is set before it has gone to the controller may
  // end without going there (withdrawn).
  virtual ControllerStatus fetch(const DataAddress& address, std::uint16_t* words,
                                 const GivenUp& given_up) = 0;
  // Writes address.dwanz words from words.
  virtual ControllerStatus write(const DataAddress& address, const std::uint16_t* words,
                                 const GivenUp& given_up) = 0;
  // The given_up of the job in flight was set: a controller that can still
  // withdraw it looks now. Any thread; harmless when no job runs.
  virtual void withdraw() {}
  // Called from another thread at shutdown, where a job's result has nowhere
  // to go: the job in flight ends at once with a failure status (a delay is
  // cut short, an exchange on the line abandoned), and so does every later
  // one. Never undone.
  virtual void cancel() = 0;
};

}  // namespace rk512::server
