// The simulator's own ends of a line, beside the serial device of the line
// library: a pseudo-terminal pair it makes itself (the host opens the slave
// through a symlink), and a TCP listener that takes one host at a time, as a
// serial device server does.
#pragma once

#include <string>

#include "transport.h"

namespace rk512::plcsim {

// open() makes a fresh pair: the master is ours, and so is one descriptor of
// the slave, in raw mode from the start, so that the host may close and
// reopen the slave as often as it likes. LINK then becomes a symlink to the
// slave (symlink to a temporary name, then rename over LINK). close() closes
// both: the slave is destroyed, and the host's descriptor of it hangs up.
class PtyTransport final : public line::Transport {
 public:
  explicit PtyTransport(std::string link);
  ~PtyTransport() override;
  line::OpenResult open() override;
  void close() override;

  const std::string& link() const { return name(); }
  const std::string& slave_name() const { return slave_name_; }
  // At exit: removes LINK while it still points at the slave made last.
  void remove_link() const;

 protected:
  long read_raw(std::uint8_t* buffer, std::size_t size) override;
  long write_raw(const std::uint8_t* data, std::size_t size) override;
  void decode(std::span<const std::uint8_t> raw, std::vector<line::LineChar>* out) override;
  bool lost_errno(int error) const override;

 private:
  int slave_fd_ = -1;
  std::string slave_name_;
};

// Listens on [HOST:]PORT (HOST default 127.0.0.1: a simulated controller is
// not meant for the plant network). open() takes a connection that waits.
class TcpListenTransport final : public line::Transport {
 public:
  explicit TcpListenTransport(std::string address);
  ~TcpListenTransport() override;

  bool listen(std::string* error);
  void stop_listening();
  int listen_fd() const { return listen_fd_; }
  // The address actually bound, HOST:PORT (PORT 0 takes a free one).
  const std::string& bound() const { return bound_; }

  line::OpenResult open() override;
  void close() override;
  // A second host while one is connected: accepted and closed at once.
  void refuse_waiting();

 protected:
  long read_raw(std::uint8_t* buffer, std::size_t size) override;
  long write_raw(const std::uint8_t* data, std::size_t size) override;
  void decode(std::span<const std::uint8_t> raw, std::vector<line::LineChar>* out) override;
  bool lost_errno(int error) const override;

 private:
  int listen_fd_ = -1;
  std::string bound_;
};

}  // namespace rk512::plcsim
