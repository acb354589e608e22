// The line's device behind one small interface: a serial port (a tty or a
// pseudo-terminal) or a raw TCP connection to a serial device server. The
// descriptor is non-blocking; one poll loop owns it.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "line_char.h"
#include "line_settings.h"
#include "port_speed.h"

namespace rk512::line {

// The outcome of one read, write or flush.
enum class IoStatus {
  kOk,          // something moved (a read may still decode to no character)
  kWouldBlock,  // nothing to read, or the device takes no more for now
  kLineLost,    // end of file, hang-up, EIO, a dropped connection: close and reopen
  kFailed,      // any other error of the system; the line is not usable either
};

struct IoResult {
  IoStatus status = IoStatus::kOk;
  std::size_t count = 0;  // bytes taken by a write, characters added by a read
  std::string reason;     // why, for kLineLost and kFailed
};

struct OpenResult {
  bool ok = false;
  std::string error;                  // why it failed, naming the device
  std::vector<std::string> warnings;  // opened, but not quite as asked
  std::string device;                 // what was opened: the resolved path, or host:port
  std::optional<PortSpeed> speed;     // a serial port's: its low latency and latency timer
};

// Decodes the marking of a tty in PARMRK mode into characters with error
// flags. It keeps its state between calls, so a mark split over two reads
// decodes as if it had come in one:
//   FF FF    a data byte 0xFF
//   FF 00 00 a break
//   FF 00 x  x received with a parity or framing error
// An FF before any other byte cannot come from the driver; it is taken as
// the data byte 0xFF, and the byte after it as it stands.
class ParmrkDecoder {
 public:
  // With parity on, a marked byte may have either error (the driver does not
  // say which); without, only a framing error.
  explicit ParmrkDecoder(bool parity_enabled = true) : parity_enabled_(parity_enabled) {}
  void feed(std::span<const std::uint8_t> bytes, std::vector<LineChar>* out);
  void reset() { state_ = State::kPlain; }
  bool mid_mark() const { return state_ != State::kPlain; }

 private:
  enum class State { kPlain, kAfterFf, kAfterFf00 };
  std::uint8_t mark_flags() const;
  State state_ = State::kPlain;
  bool parity_enabled_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Opens the device anew, resolving its name afresh (it may be a symlink
  // that now points elsewhere, a host name with a new address). A failed
  // open leaves the transport closed and no descriptor behind. An open
  // transport is closed first.
  virtual OpenResult open() = 0;
  // Restores what the open changed (the port's settings, its lock) and
  // closes; pending output is dropped. Harmless when closed.
  virtual void close() = 0;
  bool is_open() const { return fd_ >= 0; }

  // The descriptor for poll, -1 when closed, and the events to ask for:
  // POLLIN always, POLLOUT while output waits.
  int fd() const { return fd_; }
  short poll_events() const {
    return static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT));
  }

  // Reads what is there and appends the characters to *out. revents are
  // what poll reported: a hang-up or error with nothing left to read is a
  // lost line.
  IoResult read(std::vector<LineChar>* out, short revents = POLLIN);
  // Sends bytes in order after anything still pending; what the device does
  // not take now is kept and goes out with flush() when poll reports
  // POLLOUT. count is what went out now.
  IoResult write(std::span<const std::uint8_t> bytes);
  IoResult flush();
  bool write_pending() const { return !pending_.empty(); }
  // Drops what is still queued for the line: the bytes kept here and, on a
  // serial port, what the driver has not sent yet (tcflush of the output).
  // A TCP connection's bytes already with the system cannot be taken back.
  void discard_output();

  // The name the transport was made for (PORT as written).
  const std::string& name() const { return name_; }

 protected:
  explicit Transport(std::string name) : name_(std::move(name)) {}
  // One read(2)/recv(2) of raw bytes; -1 with errno on failure.
  virtual long read_raw(std::uint8_t* buffer, std::size_t size) = 0;
  virtual long write_raw(const std::uint8_t* data, std::size_t size) = 0;
  // Decodes raw bytes into characters (serial: PARMRK; TCP: as they are).
  virtual void decode(std::span<const std::uint8_t> raw, std::vector<LineChar>* out) = 0;
  // Called after each read that gave characters: a serial port adds the
  // overruns that the driver counted.
  virtual void after_read(std::vector<LineChar>* /*out*/, std::size_t /*first*/) {}
  // Whether errno after a failed read or write means the line is gone.
  virtual bool lost_errno(int error) const = 0;
  // Drops what the device holds of our output, where it can.
  virtual void discard_device_output() {}

  void drop_pending() { pending_.clear(); }

  int fd_ = -1;

 private:
  IoResult send_pending();
  std::string name_;
  std::vector<std::uint8_t> pending_;
};

// A serial device, opened exclusively in raw mode with the settings' speed,
// parity and flow control, and with line errors marked (PARMRK). The open
// asks the driver for low latency (cleared again on close when the open set
// it) and looks for a USB adapter's latency timer under sysfs_root.
class SerialTransport final : public Transport {
 public:
  SerialTransport(std::string path, const LineSettings& settings,
                  std::string sysfs_root = kSysfsRoot);
  ~SerialTransport() override;
  OpenResult open() override;
  void close() override;

 protected:
  long read_raw(std::uint8_t* buffer, std::size_t size) override;
  long write_raw(const std::uint8_t* data, std::size_t size) override;
  void decode(std::span<const std::uint8_t> raw, std::vector<LineChar>* out) override;
  void after_read(std::vector<LineChar>* out, std::size_t first) override;
  bool lost_errno(int error) const override;
  void discard_device_output() override;

 private:
  LineSettings settings_;
  std::string sysfs_root_;
  bool clear_low_latency_ = false;  // the open set the flag
  ParmrkDecoder decoder_;
  bool restore_ = false;  // saved_ holds the settings found at open
  struct Saved;
  std::unique_ptr<Saved> saved_;
  bool counts_overruns_ = false;
  unsigned long overruns_seen_ = 0;
  bool overrun_pending_ = false;
};

// PORT of the form tcp:HOST:PORT; HOST may be a name, an IPv4 address or
// an IPv6 address in brackets.
struct TcpAddress {
  std::string host;
  std::string port;
};
bool is_tcp_port(const std::string& port);
// nullopt, with the reason in *error, when the form is wrong.
std::optional<TcpAddress> parse_tcp_port(const std::string& port, std::string* error);

// A raw TCP connection to a serial device server: the bytes as they come,
// no marking of line errors (the device server sees those, not we).
class TcpTransport final : public Transport {
 public:
  // connect_bound bounds the connect; wake_fd, when not -1, cuts it short
  // as soon as it becomes readable (the loop's stop signal).
  TcpTransport(std::string port, std::chrono::milliseconds connect_bound, int wake_fd = -1);
  ~TcpTransport() override;
  OpenResult open() override;
  void close() override;

 protected:
  long read_raw(std::uint8_t* buffer, std::size_t size) override;
  long write_raw(const std::uint8_t* data, std::size_t size) override;
  void decode(std::span<const std::uint8_t> raw, std::vector<LineChar>* out) override;
  bool lost_errno(int error) const override;

 private:
  std::chrono::milliseconds connect_bound_;
  int wake_fd_;
};

inline constexpr std::chrono::milliseconds kDefaultConnectBound{5000};

// The transport for PORT: TCP for tcp:HOST:PORT, else the serial device
// (with its latency timer looked for under sysfs_root).
std::unique_ptr<Transport> make_transport(const std::string& port, const LineSettings& settings,
                                          int wake_fd = -1,
                                          const std::string& sysfs_root = kSysfsRoot);

}  // namespace rk512::line
