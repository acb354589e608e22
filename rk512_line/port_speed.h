// How promptly a serial port hands on what it received. A USB serial adapter
// holds received bytes back for its latency timer (16 ms by default on
// common chips) before it sends them to the host; a 3964R exchange of a few
// handshakes then takes many times its time on the wire. The driver's
// low-latency flag asks it not to wait, where the driver takes it; the timer
// itself is a sysfs attribute of the adapter's port, where the system
// exposes one. Nothing here changes the timer: lowering it is the
// administrator's choice, and the advice says how.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "line_settings.h"

namespace rk512::line {

// Where sysfs is mounted; tests pass a tree of their own.
inline constexpr const char* kSysfsRoot = "/sys";

// The driver's answer to the request for low latency (TIOCSSERIAL with
// ASYNC_LOW_LATENCY).
enum class LowLatency {
  kOn,            // the flag reads back set: by us, or it already was
  kNotSupported,  // the driver has no serial ioctl (ENOTTY, EINVAL): a pseudo-terminal, say
  kNotPermitted,  // EPERM
  kNotTaken,      // the call passed, but the flag reads back clear
  kFailed,        // another error
};

// A latency timer the system does not expose.
inline constexpr int kNoLatencyTimer = -1;

struct PortSpeed {
  LowLatency low_latency = LowLatency::kNotSupported;
  std::string low_latency_error;  // the system's text, for kFailed
  int latency_timer_ms = kNoLatencyTimer;
  std::string latency_timer_file;  // where it was read
  std::string driver;              // the adapter's driver, when sysfs names it
};

// "on", "not supported by the driver", ...; kFailed with the error.
std::string low_latency_text(const PortSpeed& speed);
// "16 ms", or "not exposed by the system".
std::string latency_timer_text(const PortSpeed& speed);

// Asks the driver of the tty fd for low latency and reads the flag back.
// *changed tells whether this call set it (clear_low_latency undoes that).
LowLatency request_low_latency(int fd, bool* changed, std::string* error);
// Clears the flag again; a failure changes nothing (the device may be gone).
void clear_low_latency(int fd);

struct LatencyTimer {
  int ms = kNoLatencyTimer;
  std::string file;
  std::string driver;
};

// The latency timer of the tty whose device number is rdev, under
// sysfs_root: first <root>/class/tty/NAME/device/latency_timer, NAME being
// the tty's name in sysfs (<root>/dev/char/MAJ:MIN) or else the name of the
// device that device_path leads to; then the device's own directory in
// sysfs and a few of its parents. A file that holds no number from 0 to 255
// counts as none.
LatencyTimer find_latency_timer(dev_t rdev, const std::string& device_path,
                                const std::string& sysfs_root = kSysfsRoot);

// Whether the timer holds received bytes back longer than the 1 ms that
// the adapters allow at least.
bool latency_timer_slow(const PortSpeed& speed);
// For a slow timer: what it costs and how to lower it, now (a command) and
// for good (a udev rule); empty otherwise.
std::string latency_timer_advice(const PortSpeed& speed);

// The port's settings as the driver reports them (tcgetattr).
struct PortReadBack {
  long baud_out = 0;  // 0: a speed that has no number here
  long baud_in = 0;
  Parity parity = Parity::kNone;
  int data_bits = 8;
  int stop_bits = 1;
  std::string flow;  // "none", "rtscts", "xonxoff", "rtscts and xonxoff"
};
// nullopt, with the reason in *error, when tcgetattr fails.
std::optional<PortReadBack> read_back_port(int fd, std::string* error);

}  // namespace rk512::line
