/*
 * Gives the simulator two kinds of line to a host: a pseudo-terminal found through a symbolic
 * link, and a TCP port that serves one connection at a time. Both work on non-blocking
 * descriptors, and open() closes what was open before it makes a new line. The TCP side has two
 * descriptors with separate lives: listen() makes the listening one, which open() needs to accept
 * a host, and close() ends only the connection. The pseudo-terminal's link likewise outlasts
 * close() until remove_link() takes it away.
 */
#include "plc_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace rk512::plcsim {

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

// CLOCAL ignores modem lines and CREAD enables the receiver. VMIN 1 with VTIME 0 hands over bytes
// as soon as one is there, with no timer between them.
bool make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::string link_target(const std::string& link) {
  char target[PATH_MAX];
  // readlink writes no terminating zero, so the length it returns bounds the string. A missing
  // file or one that is not a link gives an empty string.
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

// ---- pseudo-terminal --------------------------------------------------------------

PtyTransport::PtyTransport(std::string link) : Transport(std::move(link)) {}

PtyTransport::~PtyTransport() {
  // Named with its class because a destructor does not dispatch to derived classes. The link
  // stays; remove_link() is a separate call.
  PtyTransport::close();
}

line::OpenResult PtyTransport::open() {
  close();
  line::OpenResult result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    result.error = "cannot make a pseudo-terminal: " + errno_text(errno);
    return result;
  }
  char slave[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, slave, sizeof slave) != 0) {
    // The text is made before ::close, which may change errno.
    result.error = "cannot set up the pseudo-terminal: " + errno_text(errno);
    ::close(master);
    return result;
  }
  // Our own descriptor of the slave, raw before the host can see it: no echo
  // or line editing ever touches a byte, and a host that closes its end
  // does not hang up the pair.
  const int slave_fd = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  // The master's flags are read first and O_NONBLOCK is added, so the others stay set.
  if (slave_fd < 0 || !make_raw(slave_fd) || !make_raw(master) ||
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    result.error = std::string("cannot set up the slave ") + slave + ": " + errno_text(errno);
    if (slave_fd >= 0) ::close(slave_fd);
    ::close(master);
    return result;
  }
  // Only a complete link is ever seen under LINK: made under a temporary
  // name, then renamed over it.
  const std::string temporary = name() + ".tmp" + std::to_string(getpid());
  ::unlink(temporary.c_str());
  // symlink fails on a name that exists, hence the unlink before it; rename replaces an old link
  // in one step. The process number keeps two simulators from sharing a temporary name.
  if (::symlink(slave, temporary.c_str()) != 0 ||
      ::rename(temporary.c_str(), name().c_str()) != 0) {
    result.error = "cannot link " + name() + " to " + slave + ": " + errno_text(errno);
    ::unlink(temporary.c_str());
    ::close(slave_fd);
    ::close(master);
    return result;
  }
  // Members change only once nothing can fail any more, so after a failed open() both descriptors
  // are still -1 from close().
  fd_ = master;
  slave_fd_ = slave_fd;
  slave_name_ = slave;
  result.ok = true;
  result.device = slave;
  return result;
}

// slave_name_ is kept on purpose, since remove_link() compares against it and may be called after
// this.
void PtyTransport::close() {
  drop_pending();
  if (fd_ >= 0) ::close(fd_);
  if (slave_fd_ >= 0) ::close(slave_fd_);
  fd_ = -1;
  slave_fd_ = -1;
}

void PtyTransport::remove_link() const {
  // Another simulator may have put its own link under the same name; that one points to a
  // different slave and is left alone.
  if (!slave_name_.empty() && link_target(name()) == slave_name_) ::unlink(name().c_str());
}

long PtyTransport::read_raw(std::uint8_t* buffer, std::size_t size) {
  return ::read(fd_, buffer, size);
}

long PtyTransport::write_raw(const std::uint8_t* data, std::size_t size) {
  return ::write(fd_, data, size);
}

void PtyTransport::decode(std::span<const std::uint8_t> raw, std::vector<line::LineChar>* out) {
  // The master sees the bytes as the host wrote them: no marking.
  for (const std::uint8_t b : raw) out->push_back({b, line::kNoLineError});
}

bool PtyTransport::lost_errno(int error) const {
  // Linux reports EIO on a master whose slave side has no open descriptor left. Other errors do
  // not count as a lost line here.
  return error == EIO || error == ENXIO;
}

// ---- TCP ----------------------------------------------------------------------------

TcpListenTransport::TcpListenTransport(std::string address) : Transport(std::move(address)) {}

TcpListenTransport::~TcpListenTransport() {
  TcpListenTransport::close();
  stop_listening();
}

bool TcpListenTransport::listen(std::string* error) {
  stop_listening();
  // Listening again after a hang-up takes the port bound before, also when
  // the first time took a free one.
  const std::string& address = bound_.empty() ? name() : bound_;
  std::string host = "127.0.0.1";
  std::string port = address;
  if (const std::size_t colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (const int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); r != 0) {
    *error = "cannot listen on " + address + ": " + gai_strerror(r);
    return false;
  }
  // The first address that can be bound wins. Each failure overwrites the number, so the message
  // names the last one.
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* ai = list; ai != nullptr && listen_fd_ < 0; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    const int on = 1;
    // Lets the port be bound again while connections from before still linger in TIME_WAIT, as
    // happens when listening anew after a hang-up.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
      last_error = errno;
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
  }
  freeaddrinfo(list);
  if (listen_fd_ < 0) {
    *error = "cannot listen on " + address + ": " + errno_text(last_error);
    return false;
  }
  // Asks the system what was bound, since port 0 lets it pick a free one. sockaddr_storage has
  // room for either address family.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  char text[INET6_ADDRSTRLEN] = "?";
  int bound_port = 0;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    if (bound.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      bound_port = ntohs(in->sin_port);
    } else if (bound.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      bound_port = ntohs(in6->sin6_port);
    }
  }
  // address may refer to bound_ itself, so bound_ changes only after the last use of address. IPv6
  // gets its brackets back, so the next listen() can split the text again.
  bound_ = bound.ss_family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(bound_port)
                                       : std::string(text) + ":" + std::to_string(bound_port);
  return true;
}

// May be called repeatedly; a connection already accepted stays open.
void TcpListenTransport::stop_listening() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

// Takes one waiting connection. The listening socket does not block, so with nobody waiting this
// returns an error at once. Without a listening socket it returns before close(), and a present
// connection stays.
line::OpenResult TcpListenTransport::open() {
  line::OpenResult result;
  if (listen_fd_ < 0) {
    result.error = "not listening";
    return result;
  }
  close();
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // On Linux an accepted socket does not inherit these flags from the listening one, so they are
  // given again.
  const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    result.error = "no connection: " + errno_text(errno);
    return result;
  }
  const int on = 1;
  // Each byte of the procedure is an answer someone waits for.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
  // Numeric output avoids a name lookup, which could hold up the loop.
  getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, port, sizeof port,
              NI_NUMERICHOST | NI_NUMERICSERV);
  fd_ = fd;
  result.ok = true;
  result.device = std::string(host) + ":" + port;
  return result;
}

void TcpListenTransport::close() {
  drop_pending();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Accepts one waiting connection and closes it straight away, so that the caller sees an end
// instead of hanging in the queue while another host is served.
void TcpListenTransport::refuse_waiting() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

long TcpListenTransport::read_raw(std::uint8_t* buffer, std::size_t size) {
  return ::recv(fd_, buffer, size, 0);
}

long TcpListenTransport::write_raw(const std::uint8_t* data, std::size_t size) {
  // A host that has gone gives EPIPE here instead of raising SIGPIPE.
  return ::send(fd_, data, size, MSG_NOSIGNAL);
}

void TcpListenTransport::decode(std::span<const std::uint8_t> raw,
                                std::vector<line::LineChar>* out) {
  // TCP brings no parity or framing errors, so no character is marked.
  for (const std::uint8_t b : raw) out->push_back({b, line::kNoLineError});
}

bool TcpListenTransport::lost_errno(int error) const {
  // The four exceptions point to a wrong call, such as a bad descriptor or buffer. Other numbers,
  // ECONNRESET and EPIPE among them, count as a lost connection.
  return error != EBADF && error != EFAULT && error != EINVAL && error != ENOTSOCK;
}

}  // namespace rk512::plcsim
