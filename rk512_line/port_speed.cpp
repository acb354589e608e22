/*
 * Asks a serial driver for low latency, looks up a USB adapter's latency timer in sysfs and reads
 * a port's settings back, mostly as text or plain values for a caller to report. The low-latency
 * calls work on an open descriptor and change only that one flag. The timer search goes from the
 * device number to a sysfs directory, tries likely places for the attribute, and gives
 * kNoLatencyTimer when none yields a usable number. The advice is built from the timer, file and
 * driver in a PortSpeed that the caller fills.
 */
#include "port_speed.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace rk512::line {

namespace {

// The port's own directory lies two levels above the tty's entry
// (.../ttyUSB0/tty/ttyUSB0); a little more room for other drivers' trees,
// not so much that the look wanders up to the USB host.
constexpr int kParentLevels = 4;
constexpr int kMaxTimerMs = 255;

// Two error numbers count as "no such call", because drivers and pseudo-terminals differ in which
// they give.
bool no_such_ioctl(int error) {
  return error == ENOTTY || error == EINVAL;
}

// Resolves symlinks and dots. An empty result means the path does not exist or cannot be resolved,
// which the callers treat as "not there".
std::string real_path(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string text = real;
  std::free(real);
  return text;
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The parent of "/sys" and of a name without a slash is "/", so repeated calls settle at the root
// and the climb in find_latency_timer ends on its length check.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A name that stays one step inside the directory it is joined to.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The number in a sysfs attribute ("16\n"), or kNoLatencyTimer.
int read_timer(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kNoLatencyTimer;
  struct stat st {};
  char text[16] = {};
  // Stays -1 when the file is not a regular one, so that case and a failed read leave by the same
  // exit below.
  long n = -1;
  // Only a regular file: a planted fifo or device must not hold the open up.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return kNoLatencyTimer;
  // The read left one byte of the buffer free, so n is at most 15 and this index is within it.
  text[n] = '\0';
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // "300" is out of range and "abc" has no digits: both count as no timer. errno had to be cleared
  // first, since strtol sets it on overflow but does not reset it.
  if (end == text || errno != 0 || value < 0 || value > kMaxTimerMs) return kNoLatencyTimer;
  while (*end == '\n' || *end == ' ' || *end == '\t') ++end;
  // Only white space may follow the number: "16\n" gives 16, "16 ms" gives none.
  return *end == '\0' ? static_cast<int>(value) : kNoLatencyTimer;
}

// The termios codes are not the speeds themselves on Linux, hence the table. B0 is not in it, so a
// line set to hang up gives 0 like an unlisted speed.
long baud_of(speed_t speed) {
  struct Pair {
    speed_t code;
    long baud;
  };
  static constexpr Pair kPairs[] = {
      {B50, 50},          {B75, 75},         {B110, 110},         {B134, 134},
      {B150, 150},        {B200, 200},       {B300, 300},         {B600, 600},
      {B1200, 1200},      {B1800, 1800},     {B2400, 2400},       {B4800, 4800},
      {B9600, 9600},      {B19200, 19200},   {B38400, 38400},     {B57600, 57600},
      {B115200, 115200},  {B230400, 230400}, {B460800, 460800},   {B500000, 500000},
      {B576000, 576000},  {B921600, 921600}, {B1000000, 1000000}, {B1500000, 1500000},
      {B2000000, 2000000}};
  for (const Pair& p : kPairs)
    if (p.code == speed) return p.baud;
  return 0;
}

}  // namespace

std::string low_latency_text(const PortSpeed& speed) {
  switch (speed.low_latency) {
    case LowLatency::kOn:
      return "on";
    case LowLatency::kNotSupported:
      return "not supported by the driver";
    case LowLatency::kNotPermitted:
      return "not permitted";
    case LowLatency::kNotTaken:
      return "not taken by the driver";
    case LowLatency::kFailed:
      return "failed: " + speed.low_latency_error;
  }
  return "?";
}

std::string latency_timer_text(const PortSpeed& speed) {
  if (speed.latency_timer_ms == kNoLatencyTimer) return "not exposed by the system";
  return std::to_string(speed.latency_timer_ms) + " ms";
}

// Reads the driver's settings, sets the one flag and writes everything back, so the other fields
// keep their values. *error is written only together with kFailed, and *changed becomes true only
// when the flag was clear before and reads back set.
LowLatency request_low_latency(int fd, bool* changed, std::string* error) {
  *changed = false;
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
    // errno is copied before any further call can overwrite it.
    const int e = errno;
    if (no_such_ioctl(e)) return LowLatency::kNotSupported;
    if (e == EPERM) return LowLatency::kNotPermitted;
    *error = std::strerror(e);
    return LowLatency::kFailed;
  }
  if ((serial.flags & ASYNC_LOW_LATENCY) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) != 0) {
      const int e = errno;
      if (no_such_ioctl(e)) return LowLatency::kNotSupported;
      if (e == EPERM) return LowLatency::kNotPermitted;
      *error = std::strerror(e);
      return LowLatency::kFailed;
    }
    // Whether it took: some drivers pass the call and keep their flags.
    serial_struct back{};
    if (ioctl(fd, TIOCGSERIAL, &back) != 0 || (back.flags & ASYNC_LOW_LATENCY) == 0)
      return LowLatency::kNotTaken;
    *changed = true;
  }
  // Also reached when the flag was set beforehand. *changed is then still false, which tells the
  // caller that there is nothing of its own to undo.
  return LowLatency::kOn;
}

// Reads the settings afresh instead of keeping the old ones, so changes made to other fields in
// the meantime survive.
void clear_low_latency(int fd) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) == 0) return;
  serial.flags &= ~ASYNC_LOW_LATENCY;
  static_cast<void>(ioctl(fd, TIOCSSERIAL, &serial));
}

LatencyTimer find_latency_timer(dev_t rdev, const std::string& device_path,
                                const std::string& sysfs_root) {
  LatencyTimer found;
  const std::string root = real_path(sysfs_root);
  if (root.empty()) return found;
  // The tty's entry in sysfs, by its device number: this holds also when
  // the device node has another name (a udev symlink, a node of its own).
  const std::string entry = real_path(root + "/dev/char/" + std::to_string(major(rdev)) + ":" +
                                      std::to_string(minor(rdev)));
  // The slash check keeps a sibling out: with root "/sys", an entry "/sysother/x" shares the first
  // four characters but is not inside.
  const bool entry_inside = entry.size() > root.size() &&
                            entry.compare(0, root.size(), root) == 0 && entry[root.size()] == '/';
  std::string name = entry_inside ? base_name(entry) : std::string();
  // Fallback when sysfs has no entry for the number: the last part of the resolved device path, so
  // a symlink to /dev/ttyUSB0 gives "ttyUSB0".
  if (!plain_name(name)) name = base_name(real_path(device_path));

  // The file as found, for the advice: the class entry's path as it reads,
  // a path through the device's own tree resolved.
  auto take = [&found, &root](const std::string& dir, bool resolve) {
    const std::string file = dir + "/latency_timer";
    const int ms = read_timer(file);
    if (ms == kNoLatencyTimer) return false;
    found.ms = ms;
    found.file = resolve ? real_path(file) : file;
    // Only a USB serial driver: the rule it goes into matches those alone.
    const std::string driver = real_path(dir + "/driver");
    // For an adapter bound to ftdi_sio the link resolves to
    // <root>/bus/usb-serial/drivers/ftdi_sio, and the driver is "ftdi_sio". With no link, or a
    // driver of another bus, the field stays empty and the advice leaves out the DRIVER match.
    if (parent_of(driver) == root + "/bus/usb-serial/drivers") found.driver = base_name(driver);
    return true;
  };
  if (plain_name(name) && take(root + "/class/tty/" + name + "/device", false)) return found;
  // Without an entry below the root there is no directory to climb from.
  if (!entry_inside) return found;
  if (take(entry + "/device", true)) return found;
  std::string dir = entry;
  // Looks at the entry itself and at up to four parents. For .../ttyUSB0/tty/ttyUSB0 level 2 is
  // the port's own directory. The length check stops the climb before it reaches the root.
  for (int level = 0; level <= kParentLevels && dir.size() > root.size(); ++level) {
    if (take(dir, true)) return found;
    dir = parent_of(dir);
  }
  return found;
}

bool latency_timer_slow(const PortSpeed& speed) {
  return speed.latency_timer_ms != kNoLatencyTimer && speed.latency_timer_ms > 1;
}

std::string latency_timer_advice(const PortSpeed& speed) {
  if (!latency_timer_slow(speed)) return {};
  // The name goes into a udev rule, so one that is empty or holds a slash is left out and the rule
  // matches by subsystem and attribute alone.
  const std::string driver =
      plain_name(speed.driver) ? "DRIVER==\"" + speed.driver + "\", " : std::string();
  return "the USB serial adapter holds received bytes back for up to " +
         std::to_string(speed.latency_timer_ms) +
         " ms (its latency timer), which slows every exchange on the line; lower it to 1 ms "
         "with: echo 1 | sudo tee " +
         speed.latency_timer_file +
         " (until the adapter is plugged in again), or for good with a udev rule: "
         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", " +
         driver + "ATTR{latency_timer}=\"1\"";
}

std::optional<PortReadBack> read_back_port(int fd, std::string* error) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  PortReadBack r;
  r.baud_out = baud_of(cfgetospeed(&t));
  r.baud_in = baud_of(cfgetispeed(&t));
  // PARODD means something only while PARENB is set, so PARENB is tested first.
  r.parity = (t.c_cflag & PARENB) == 0   ? Parity::kNone
             : (t.c_cflag & PARODD) != 0 ? Parity::kOdd
                                         : Parity::kEven;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      r.data_bits = 5;
      break;
    case CS6:
      r.data_bits = 6;
      break;
    case CS7:
      r.data_bits = 7;
      break;
    default:
      r.data_bits = 8;
      break;
  }
  r.stop_bits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
  const bool rtscts = (t.c_cflag & CRTSCTS) != 0;
  // Software flow control in either direction counts, so IXOFF alone also reads as "xonxoff".
  const bool xonxoff = (t.c_iflag & (IXON | IXOFF)) != 0;
  r.flow = rtscts && xonxoff ? "rtscts and xonxoff"
           : rtscts          ? "rtscts"
           : xonxoff         ? "xonxoff"
                             : "none";
  return r;
}

}  // namespace rk512::line
