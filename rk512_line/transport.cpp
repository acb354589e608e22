#include "transport.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace rk512::line {

namespace {

constexpr std::uint8_t kMark = 0xFF;

// The keep-alive of a TCP line: a device server that is gone without a word
// is noticed within about 25 s, and unacknowledged output fails after 20 s.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 20000;

// Unix98 pseudo-terminal slaves: majors 136 to 143.
constexpr unsigned kPtyFirstMajor = 136;
constexpr unsigned kPtyLastMajor = 143;

std::string errno_text(int error) {
  return std::strerror(error);
}

// Owns a descriptor until released; closes it on every error path.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The termios speed of each standard rate, in the order of kStandardRates.
constexpr speed_t kSpeeds[] = {B300,  B600,   B1200,  B1800,  B2400,  B4800,
                               B9600, B19200, B38400, B57600, B115200};
static_assert(std::size(kSpeeds) == std::size(kStandardRates));

bool speed_of(int baud, speed_t* speed) {
  const int* rate = std::find(std::begin(kStandardRates), std::end(kStandardRates), baud);
  if (rate == std::end(kStandardRates)) return false;
  *speed = kSpeeds[rate - std::begin(kStandardRates)];
  return true;
}

// The fields of termios that open sets, compared after reading them back.
constexpr tcflag_t kCflagChecked = CSIZE | CSTOPB | PARENB | PARODD | CREAD | CLOCAL | CRTSCTS;
constexpr tcflag_t kParityBits = PARENB | PARODD;
constexpr tcflag_t kIflagChecked = INPCK | PARMRK | IGNPAR | ISTRIP | IGNBRK | BRKINT | IXON |
                                   IXOFF | IXANY | ICRNL | INLCR | IGNCR;
constexpr tcflag_t kOflagChecked = OPOST;
constexpr tcflag_t kLflagChecked = ICANON | ECHO | ECHONL | ISIG | IEXTEN;

bool is_pseudo_terminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= kPtyFirstMajor && m <= kPtyLastMajor;
}

// What differs between the settings asked for and those read back, as a
// list of field names; parity apart, since a pseudo-terminal drops it.
std::string mismatches(const termios& want, const termios& got) {
  std::string list;
  auto note = [&list](const char* what) { list += (list.empty() ? "" : ", ") + std::string(what); };
  if (((want.c_cflag ^ got.c_cflag) & kCflagChecked & ~kParityBits) != 0) note("control flags");
  if (((want.c_iflag ^ got.c_iflag) & kIflagChecked) != 0) note("input flags");
  if (((want.c_oflag ^ got.c_oflag) & kOflagChecked) != 0) note("output flags");
  if (((want.c_lflag ^ got.c_lflag) & kLflagChecked) != 0) note("local flags");
  if (want.c_cc[VMIN] != got.c_cc[VMIN] || want.c_cc[VTIME] != got.c_cc[VTIME]) note("VMIN/VTIME");
  if (cfgetispeed(&want) != cfgetispeed(&got) || cfgetospeed(&want) != cfgetospeed(&got))
    note("speed");
  return list;
}

bool parity_matches(const termios& want, const termios& got) {
  if ((want.c_cflag & PARENB) != (got.c_cflag & PARENB)) return false;
  return (want.c_cflag & PARENB) == 0 || (want.c_cflag & PARODD) == (got.c_cflag & PARODD);
}

std::string port_text(const std::string& name) {
  std::string text = "PORT " + printable(name);
  if (!name.empty() && name.back() == '\r') text += " (the line ends in a carriage return)";
  return text;
}

}  // namespace

// ---- PARMRK ------------------------------------------------------------------

std::uint8_t ParmrkDecoder::mark_flags() const {
  return parity_enabled_ ? static_cast<std::uint8_t>(kParityError | kFramingError)
                         : static_cast<std::uint8_t>(kFramingError);
}

void ParmrkDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<LineChar>* out) {
  for (const std::uint8_t b : bytes) {
    switch (state_) {
      case State::kPlain:
        if (b == kMark) {
          state_ = State::kAfterFf;
        } else {
          out->push_back(LineChar{b, kNoLineError});
        }
        break;
      case State::kAfterFf:
        if (b == kMark) {
          out->push_back(LineChar{kMark, kNoLineError});
          state_ = State::kPlain;
        } else if (b == 0x00) {
          state_ = State::kAfterFf00;
        } else {
          out->push_back(LineChar{kMark, kNoLineError});
          out->push_back(LineChar{b, kNoLineError});
          state_ = State::kPlain;
        }
        break;
      case State::kAfterFf00:
        out->push_back(b == 0x00 ? LineChar{0x00, kBreak} : LineChar{b, mark_flags()});
        state_ = State::kPlain;
        break;
    }
  }
}

// ---- the common part -------------------------------------------------------------

IoResult Transport::read(std::vector<LineChar>* out, short revents) {
  if (fd_ < 0) return {IoStatus::kFailed, 0, "the line is not open"};
  std::uint8_t buffer[512];
  const std::size_t first = out->size();
  for (;;) {
    const long n = read_raw(buffer, sizeof buffer);
    if (n > 0) {
      decode(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), out);
      after_read(out, first);
      return {IoStatus::kOk, out->size() - first, {}};
    }
    if (n == 0) return {IoStatus::kLineLost, 0, "end of file"};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return {IoStatus::kLineLost, 0, (revents & POLLHUP) != 0 ? "hang-up" : "poll error"};
      return {IoStatus::kWouldBlock, 0, {}};
    }
    return {lost_errno(error) ? IoStatus::kLineLost : IoStatus::kFailed, 0, errno_text(error)};
  }
}

IoResult Transport::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return {IoStatus::kFailed, 0, "the line is not open"};
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  return send_pending();
}

IoResult Transport::flush() {
  if (fd_ < 0) return {IoStatus::kFailed, 0, "the line is not open"};
  return send_pending();
}

void Transport::discard_output() {
  pending_.clear();
  if (fd_ >= 0) discard_device_output();
}

IoResult Transport::send_pending() {
  std::size_t sent = 0;
  IoResult result{IoStatus::kOk, 0, {}};
  while (sent < pending_.size()) {
    const long n = write_raw(pending_.data() + sent, pending_.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = n == 0 ? EAGAIN : errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (sent == 0) result.status = IoStatus::kWouldBlock;
      break;
    }
    result = {lost_errno(error) ? IoStatus::kLineLost : IoStatus::kFailed, 0, errno_text(error)};
    break;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
  result.count = sent;
  return result;
}

// ---- serial device ------------------------------------------------------------------

struct SerialTransport::Saved {
  termios settings{};
};

SerialTransport::SerialTransport(std::string path, const LineSettings& settings,
                                 std::string sysfs_root)
    : Transport(std::move(path)),
      settings_(settings),
      sysfs_root_(std::move(sysfs_root)),
      decoder_(settings.parity != Parity::kNone),
      saved_(std::make_unique<Saved>()) {}

SerialTransport::~SerialTransport() {
  SerialTransport::close();
}

OpenResult SerialTransport::open() {
  close();
  OpenResult result;
  const std::string& path = name();
  speed_t speed{};
  if (!speed_of(settings_.baud, &speed)) {
    result.error = "BAUD " + std::to_string(settings_.baud) + " is not a standard rate";
    return result;
  }
  // Resolved at every open: a symlink may point to another device now.
  if (char* real = realpath(path.c_str(), nullptr); real != nullptr) {
    result.device = real;
    std::free(real);
  } else {
    result.device = path;
  }

  FdGuard fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    result.error = "cannot open " + port_text(path) + ": " + errno_text(error);
    if (error == EBUSY) result.error += " (in exclusive use)";
    return result;
  }
  if (!isatty(fd.get())) {
    result.error = port_text(path) + " is not a terminal device";
    return result;
  }
  // flock also stops root, whom TIOCEXCL lets through.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    result.error = error == EWOULDBLOCK
                       ? port_text(path) + " is in use: another process holds its lock"
                       : "cannot lock " + port_text(path) + ": " + errno_text(error);
    return result;
  }
  if (ioctl(fd.get(), TIOCEXCL) != 0) {
    result.error = "cannot take " + port_text(path) + " exclusively: " + errno_text(errno);
    return result;
  }
  termios old{};
  if (tcgetattr(fd.get(), &old) != 0) {
    result.error = "cannot read the settings of " + port_text(path) + ": " + errno_text(errno);
    ioctl(fd.get(), TIOCNXCL);
    return result;
  }

  termios want{};
  want.c_cflag = CREAD | CLOCAL | CS8;
  if (settings_.parity != Parity::kNone) want.c_cflag |= PARENB;
  if (settings_.parity == Parity::kOdd) want.c_cflag |= PARODD;
  if (settings_.flow == Flow::kRtsCts) want.c_cflag |= CRTSCTS;
  // Line errors and breaks arrive marked; 0xFF then arrives doubled.
  want.c_iflag = INPCK | PARMRK;
  want.c_cc[VMIN] = 1;
  want.c_cc[VTIME] = 0;
  cfsetispeed(&want, speed);
  cfsetospeed(&want, speed);

  termios got{};
  const bool set = tcsetattr(fd.get(), TCSANOW, &want) == 0;
  const int set_error = errno;
  const bool read_back = set && tcgetattr(fd.get(), &got) == 0;
  std::string wrong;
  if (!set) {
    wrong = "cannot set the settings of " + port_text(path) + ": " + errno_text(set_error);
  } else if (!read_back) {
    wrong = "cannot read back the settings of " + port_text(path) + ": " + errno_text(errno);
  } else if (const std::string list = mismatches(want, got); !list.empty()) {
    wrong = port_text(path) + " did not take the settings asked for (" + list + ")";
  } else if (!parity_matches(want, got)) {
    if (is_pseudo_terminal(fd.get()) && (got.c_cflag & PARENB) == 0) {
      result.warnings.push_back(port_text(path) + " is a pseudo-terminal, which keeps no parity: " +
                                "the line runs without parity, not " +
                                parity_name(settings_.parity));
    } else {
      wrong = port_text(path) + " did not take the parity " +
              std::string(parity_name(settings_.parity));
    }
  }
  if (!wrong.empty()) {
    tcsetattr(fd.get(), TCSANOW, &old);
    ioctl(fd.get(), TIOCNXCL);
    result.error = wrong;
    return result;
  }
  // What came before we owned the line belongs to nobody.
  tcflush(fd.get(), TCIOFLUSH);

  serial_icounter_struct counts{};
  counts_overruns_ = ioctl(fd.get(), TIOCGICOUNT, &counts) == 0;
  overruns_seen_ = counts_overruns_ ? static_cast<unsigned long>(counts.overrun) +
                                          static_cast<unsigned long>(counts.buf_overrun)
                                    : 0;
  overrun_pending_ = false;
  // The flag first: a driver that takes it may lower the timer with it.
  PortSpeed port_speed;
  port_speed.low_latency =
      request_low_latency(fd.get(), &clear_low_latency_, &port_speed.low_latency_error);
  struct stat st {};
  if (fstat(fd.get(), &st) == 0) {
    LatencyTimer timer = find_latency_timer(st.st_rdev, path, sysfs_root_);
    port_speed.latency_timer_ms = timer.ms;
    port_speed.latency_timer_file = std::move(timer.file);
    port_speed.driver = std::move(timer.driver);
  }
  result.speed = std::move(port_speed);
  decoder_.reset();
  saved_->settings = old;
  restore_ = true;
  fd_ = fd.release();
  result.ok = true;
  return result;
}

void SerialTransport::discard_device_output() {
  // A failure leaves the bytes to go out late; nothing else can be done.
  static_cast<void>(tcflush(fd_, TCOFLUSH));
}

void SerialTransport::close() {
  drop_pending();
  if (fd_ < 0) return;
  // Each step may fail on a device that is gone; the close goes on.
  if (restore_) tcsetattr(fd_, TCSANOW, &saved_->settings);
  if (clear_low_latency_) clear_low_latency(fd_);
  clear_low_latency_ = false;
  ioctl(fd_, TIOCNXCL);
  flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  restore_ = false;
  decoder_.reset();
}

long SerialTransport::read_raw(std::uint8_t* buffer, std::size_t size) {
  return ::read(fd_, buffer, size);
}

long SerialTransport::write_raw(const std::uint8_t* data, std::size_t size) {
  return ::write(fd_, data, size);
}

void SerialTransport::decode(std::span<const std::uint8_t> raw, std::vector<LineChar>* out) {
  decoder_.feed(raw, out);
}

void SerialTransport::after_read(std::vector<LineChar>* out, std::size_t first) {
  if (counts_overruns_) {
    serial_icounter_struct counts{};
    if (ioctl(fd_, TIOCGICOUNT, &counts) == 0) {
      const unsigned long total = static_cast<unsigned long>(counts.overrun) +
                                  static_cast<unsigned long>(counts.buf_overrun);
      if (total != overruns_seen_) overrun_pending_ = true;
      overruns_seen_ = total;
    } else {
      counts_overruns_ = false;
    }
  }
  // Characters were lost before these: the block they belong to is wrong.
  if (overrun_pending_ && out->size() > first) {
    (*out)[first].errors |= kOverrun;
    overrun_pending_ = false;
  }
}

bool SerialTransport::lost_errno(int error) const {
  return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

// ---- TCP -------------------------------------------------------------------------------

bool is_tcp_port(const std::string& port) {
  return port.rfind("tcp:", 0) == 0;
}

std::optional<TcpAddress> parse_tcp_port(const std::string& port, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<TcpAddress> {
    *error = "PORT " + printable(port) + " " + why;
    return std::nullopt;
  };
  if (!is_tcp_port(port)) return fail("does not start with tcp:");
  const std::string rest = port.substr(4);
  TcpAddress address;
  std::size_t colon = 0;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return fail("is not tcp:[ADDRESS]:PORT");
    address.host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) return fail("is not tcp:HOST:PORT");
    address.host = rest.substr(0, colon);
    if (address.host.find(':') != std::string::npos)
      return fail("has an IPv6 address without brackets: write tcp:[ADDRESS]:PORT");
  }
  address.port = rest.substr(colon + 1);
  if (address.host.empty()) return fail("names no host");
  long number = 0;
  bool digits = !address.port.empty() && address.port.size() <= 5;
  for (const char c : address.port) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) number = std::strtol(address.port.c_str(), nullptr, 10);
  if (!digits || number < 1 || number > 65535)
    return fail("has no TCP port number from 1 to 65535");
  return address;
}

TcpTransport::TcpTransport(std::string port, std::chrono::milliseconds connect_bound, int wake_fd)
    : Transport(std::move(port)), connect_bound_(connect_bound), wake_fd_(wake_fd) {}

TcpTransport::~TcpTransport() {
  TcpTransport::close();
}

namespace {

// Connects one socket within the time left; 0 or an errno value, or -1 when
// the wake descriptor cut it short.
int connect_within(int fd, const addrinfo* ai, std::chrono::steady_clock::time_point deadline,
                   int wake_fd) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) return -1;
    if (fds[0].revents != 0) {
      int so_error = 0;
      socklen_t length = sizeof so_error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) return errno;
      return so_error;
    }
  }
}

}  // namespace

OpenResult TcpTransport::open() {
  close();
  OpenResult result;
  const std::optional<TcpAddress> address = parse_tcp_port(name(), &result.error);
  if (!address) return result;
  result.device = address->host + ":" + address->port;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // Looked up afresh at every open: the device server may have moved.
  const int lookup = getaddrinfo(address->host.c_str(), address->port.c_str(), &hints, &list);
  if (lookup != 0) {
    result.error = "cannot resolve " + port_text(name()) + ": " + gai_strerror(lookup);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + connect_bound_;
  int last_error = ECONNREFUSED;
  int connected = -1;
  for (const addrinfo* ai = list; ai != nullptr && connected < 0; ai = ai->ai_next) {
    FdGuard fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last_error = errno;
      continue;
    }
    const int outcome = connect_within(fd.get(), ai, deadline, wake_fd_);
    if (outcome == -1) {
      freeaddrinfo(list);
      result.error = "connect to " + port_text(name()) + " cancelled";
      return result;
    }
    if (outcome == 0) {
      connected = fd.release();
    } else {
      last_error = outcome;
    }
  }
  freeaddrinfo(list);
  if (connected < 0) {
    result.error = "cannot connect to " + port_text(name()) + ": " + errno_text(last_error);
    return result;
  }
  FdGuard fd(connected);
  const int on = 1;
  // Every byte of the procedure is a reply someone waits for: no Nagle.
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    result.error =
        "cannot set up the connection to " + port_text(name()) + ": " + errno_text(errno);
    return result;
  }
  const int idle = kKeepIdleS, interval = kKeepIntervalS, count = kKeepCount;
  const unsigned user_timeout = kUserTimeoutMs;
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
      setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) !=
          0) {
    result.warnings.push_back("keep-alive timing of " + port_text(name()) +
                              " left at the system's: " + errno_text(errno));
  }
  fd_ = fd.release();
  result.ok = true;
  return result;
}

void TcpTransport::close() {
  drop_pending();
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

long TcpTransport::read_raw(std::uint8_t* buffer, std::size_t size) {
  return ::recv(fd_, buffer, size, 0);
}

long TcpTransport::write_raw(const std::uint8_t* data, std::size_t size) {
  // A peer that has gone must not raise SIGPIPE in the server.
  return ::send(fd_, data, size, MSG_NOSIGNAL);
}

void TcpTransport::decode(std::span<const std::uint8_t> raw, std::vector<LineChar>* out) {
  for (const std::uint8_t b : raw) out->push_back(LineChar{b, kNoLineError});
}

bool TcpTransport::lost_errno(int error) const {
  // Whatever a connected socket reports, bar a programming error, means the
  // connection is no longer usable.
  return error != EBADF && error != EFAULT && error != EINVAL && error != ENOTSOCK;
}

// ---- choice ------------------------------------------------------------------------------

std::unique_ptr<Transport> make_transport(const std::string& port, const LineSettings& settings,
                                          int wake_fd, const std::string& sysfs_root) {
  if (is_tcp_port(port)) return std::make_unique<TcpTransport>(port, kDefaultConnectBound, wake_fd);
  return std::make_unique<SerialTransport>(port, settings, sysfs_root);
}

}  // namespace rk512::line
