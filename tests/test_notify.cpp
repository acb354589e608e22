// Readiness through the notify protocol: the datagram that a service manager
// waits for, sent to a path or an abstract socket, and a server that keeps
// running when nobody listens.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "notify.h"
#include "test_support.h"

namespace {

using rk512::server::notify_socket;
using rk512::server::NotifyResult;
using rk512::test::ServerProcess;
using rk512::test::TempDir;

constexpr int kReceiveWaitMs = 10000;  // generous bound on the server's start

// A bound datagram socket in the service manager's place. name is a path or
// "@abstract", as NOTIFY_SOCKET names it.
class Listener {
 public:
  explicit Listener(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const bool abstract = name[0] == '@';
    if (abstract) address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
    if (bound_ && name_[0] == '/') unlink(name_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool bound() const { return bound_; }
  // The next datagram, or "" when none comes within timeout_ms.
  std::string receive(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buffer[256];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

std::string abstract_name(const char* what) {
  return "@rk512test-" + std::string(what) + "-" + std::to_string(getpid());
}

TEST(NotifySocket, SendsToPathAndAbstractNamesAndRefusesOthers) {
  const TempDir dir;
  const std::string path = dir.file("notify.sock");
  const std::string abstract = abstract_name("unit");
  const Listener path_listener(path);
  const Listener abstract_listener(abstract);
  ASSERT_TRUE(path_listener.bound() && abstract_listener.bound());

  struct Row {
    const char* what;
    const char* name;
    NotifyResult expected;
    const Listener* listener;  // receives the message when sent
  };
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  const std::string nobody = dir.file("nobody.sock");
  const Row rows[] = {
      {"path", path.c_str(), NotifyResult::kSent, &path_listener},
      {"abstract", abstract.c_str(), NotifyResult::kSent, &abstract_listener},
      {"unset", nullptr, NotifyResult::kNotAsked, nullptr},
      {"empty", "", NotifyResult::kNotAsked, nullptr},
      {"relative path", "notify.sock", NotifyResult::kFailed, nullptr},
      {"too long", too_long.c_str(), NotifyResult::kFailed, nullptr},
      {"nobody listens", nobody.c_str(), NotifyResult::kFailed, nullptr},
  };
  for (const Row& row : rows) {
    std::string error;
    EXPECT_EQ(notify_socket(row.name, "READY=1", &error), row.expected) << row.what;
    EXPECT_EQ(error.empty(), row.expected != NotifyResult::kFailed) << row.what << ": " << error;
    if (row.listener != nullptr) {
      EXPECT_EQ(row.listener->receive(1000), "READY=1") << row.what;
    }
  }
}

// The real server with NOTIFY_SOCKET set: READY=1 once its segment exists;
// a socket that nobody listens on is logged and the server serves all the same.
TEST(NotifyServer, ReadyReachesTheListenerAndAFailureIsNotFatal) {
  const TempDir dir;
  struct Row {
    const char* what;
    std::string socket_name;
    bool listen;
  };
  const Row rows[] = {
      {"path", dir.file("notify.sock"), true},
      {"abstract", abstract_name("server"), true},
      {"nobody listens", dir.file("nobody.sock"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<Listener> listener;
    if (row.listen) {
      listener = std::make_unique<Listener>(row.socket_name);
      ASSERT_TRUE(listener->bound());
    }
    ASSERT_EQ(setenv("NOTIFY_SOCKET", row.socket_name.c_str(), 1), 0);
    ServerProcess server;
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(server.ready()) << server.log();
    if (row.listen) {
      EXPECT_EQ(listener->receive(kReceiveWaitMs), "READY=1") << server.log();
      EXPECT_GE(rk512::test::segment_id_of(server.key_path()), 0);
      EXPECT_EQ(server.log().find("cannot tell the service manager"), std::string::npos)
          << server.log();
    } else {
      ASSERT_TRUE(rk512::test::wait_until(
          [&] { return server.log().find("cannot tell the service manager") != std::string::npos; },
          kReceiveWaitMs))
          << server.log();
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

}  // namespace
