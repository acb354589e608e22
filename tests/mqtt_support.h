// The pieces of the bridge's tests: a real mosquitto broker on a free
// loopback port, a subscriber of the test's own (libmosquitto), the bridge
// rk512_mqtt as a child process, and the controller's words written and read
// through the client library. Every process is stopped by its pid, also when
// a test fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

struct mosquitto;
struct mosquitto_message;

namespace rk512::test::mqtt {

// A payload's JSON as the tests look at it: a missing member, or one of
// another type, reads as null, "", 0 or false, so that a check fails on its
// value instead of throwing.
struct JsonValue {
  nlohmann::json value;
  std::string string;
  double number = 0;
  bool boolean = false;

  explicit JsonValue(nlohmann::json v = nullptr) : value(std::move(v)) {
    if (value.is_string()) string = value.get<std::string>();
    if (value.is_number()) number = value.get<double>();
    if (value.is_boolean()) boolean = value.get<bool>();
  }
  JsonValue operator[](const char* key) const {
    return JsonValue(value.is_object() && value.contains(key) ? value[key] : nlohmann::json());
  }
  long integer() const { return static_cast<long>(number); }
  bool is_null() const { return value.is_null(); }
};

// Where the broker is, or why not (the test then skips outside CI).
std::optional<std::string> mosquitto_path(std::string* why);
// True under CI, where a missing broker is a failure, not a skip.
bool in_ci();

// A loopback port that was free a moment ago.
int free_port();

// mosquitto -c CONF in a temp dir of its own, listening on 127.0.0.1:port.
// extra goes into its configuration (a password file, TLS listener). The
// destructor stops it by its pid.
class Broker {
 public:
  Broker(const std::string& binary, const std::string& extra = "allow_anonymous true\n");
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  std::string log() const;
  void stop();
  // Starts it again on the same port and configuration.
  bool restart();

 private:
  void start();
  std::string binary_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// True once a TCP connect to 127.0.0.1:port succeeds, within timeout_ms.
bool port_accepts(int port, int timeout_ms);

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
  std::chrono::steady_clock::time_point at;
  JsonValue json() const;  // the payload parsed; null when it is no JSON
};

// A subscriber on its own network thread, with SIGALRM blocked there (the
// client library's naps own it in the test's thread). It subscribes again
// after every reconnect.
class Subscriber {
 public:
  struct Options {
    std::string username, password;
    std::string ca_file;  // TLS when set
    // When set, a session the broker keeps while the subscriber is away
    // (clean session off): with its persistence, also across its restart.
    std::string client_id;
  };
  Subscriber(int port, const std::string& filter, const Options& options);
  Subscriber(int port, const std::string& filter) : Subscriber(port, filter, Options{}) {}
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool connected(int timeout_ms = 5000);
  // The number of messages so far: a mark to wait from.
  std::size_t mark() const;
  // The first message at or after index from on topic that pred accepts,
  // waiting up to timeout_ms.
  std::optional<Message> wait_for(
      const std::string& topic, std::size_t from, int timeout_ms,
      const std::function<bool(const Message&)>& pred = [](const Message&) { return true; });
  std::vector<Message> on(const std::string& topic, std::size_t from = 0) const;
  std::size_t count(const std::string& topic, std::size_t from = 0) const;
  void publish(const std::string& topic, const std::string& payload, int qos = 1,
               bool retain = false);

 private:
  static void on_connect(mosquitto*, void*, int);
  static void on_message(mosquitto*, void*, const ::mosquitto_message*);
  mosquitto* mosq_ = nullptr;
  std::string filter_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  bool connected_ = false;
};

// rk512_mqtt CONFIG as a child; its standard error into log(). The
// destructor stops it by its pid (SIGTERM, then SIGKILL after a bound).
class Bridge {
 public:
  explicit Bridge(const std::string& config, const std::vector<std::string>& args = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  pid_t pid() const { return pid_; }
  std::string log() const;
  bool log_shows(const std::string& text, int timeout_ms = 5000) const;
  // SIGTERM and the exit status (-1 when it had to be killed).
  int stop(int timeout_ms = 10000);
  void kill_hard();
  // The exit status once it has ended by itself within timeout_ms, else -1.
  int wait_exit(int timeout_ms);

 private:
  TempDir dir_;
  std::string log_file_;
  pid_t pid_ = -1;
};

// A configuration: [link] on rc_file, [broker] on port with the prefix and
// extra keys, then the points' tables as given.
std::string config_text(const std::string& rc_file, int port, const std::string& prefix,
                        const std::string& points, const std::string& broker_extra = "",
                        const std::string& link_extra = "status_interval_s = 1\n");

// The controller's words through the client library, on record 9 of this
// process (the bridge is another process).
class Controller {
 public:
  explicit Controller(const std::string& rc_file);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  bool open() const { return job_ >= 0; }
  int write(char dwtyp, int dbnr, int dw, const std::vector<std::uint16_t>& words);
  std::vector<std::uint16_t> fetch(char dwtyp, int dbnr, int dw, int count);
  void close();

 private:
  int job_ = -1;
};

}  // namespace rk512::test::mqtt
