// The controller behind the server: the embedded simulation or the serial
// line. The job engine talks to this interface only.
#pragma once

#include <cstdint>

namespace rk512::server {

// A data range addressed the RK512 way, as a request in a job block names it.
struct DataAddress {
  char dwtyp = 'D';  // 'D' data block DB, 'X' data block DX
  std::uint16_t dbnr = 0;
  std::int32_t dwnr = 0;
  std::int32_t dwanz = 0;
  std::uint8_t kmbyte = 255;  // 255: no coupling flag
  std::uint8_t kmbit = 15;
  std::uint8_t cpu_nr = 15;
};

// Outcome of one controller job: the 3964R line status (0 = no line error)
// and the RK512 error number of the partner (0 = none).
struct ControllerStatus {
  std::uint8_t stat3964 = 0;
  std::uint8_t stat512 = 0;
  bool ok() const { return stat3964 == 0 && stat512 == 0; }
};

class Controller {
 public:
  virtual ~Controller() = default;
  // Reads address.dwanz words into words. Called from one thread at a time.
  virtual ControllerStatus fetch(const DataAddress& address, std::uint16_t* words) = 0;
  // Writes address.dwanz words from words.
  virtual ControllerStatus write(const DataAddress& address, const std::uint16_t* words) = 0;
  // Called from another thread at shutdown, where a job's result has nowhere
  // to go: the job in flight ends at once with a failure status (a delay is
  // cut short, an exchange on the line abandoned), and so does every later
  // one. Never undone.
  virtual void cancel() = 0;
};

}  // namespace rk512::server
