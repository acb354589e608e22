/*
 * Keeps one MQTT client connected from a network thread and lets another thread publish and
 * collect incoming messages. run() alternates between connecting, looping and backing off; the
 * library's callbacks feed its results into atomics, a mutex-guarded inbox and a separately locked
 * set of unacknowledged ids. publish() and delivered() work on that set, take() empties the inbox.
 * start() must succeed before anything can go out, and stop() ends the thread before the client is
 * destroyed.
 */
#include "broker.h"

#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "log.h"

namespace rk512::mqtt {

namespace {

// Bounds one pass of the loop, and so how late run() notices stopping_ on an idle connection.
constexpr int kLoopTimeoutMs = 100;
constexpr std::size_t kInboxLimit = 1000;
constexpr int kFirstDelayMs = 500;
constexpr int kMaxDelayMs = 30000;

// libmosquitto's thread-safety and the sockets want it once per process.
struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
  ~LibraryInit() { mosquitto_lib_cleanup(); }
};

}  // namespace

// With failures 1 no doubling happens, so the wait is 250 to 500 ms; with 4 it is 500 doubled
// three times, 2 to 4 s. From 7 on the doubling reaches 32000 and is cut to 30000, giving 15 to 30
// s. The random share keeps clients that lost the same broker from returning in step.
std::chrono::milliseconds reconnect_delay(int failures, double unit_random) {
  long delay = kFirstDelayMs;
  for (int i = 1; i < failures && delay < kMaxDelayMs; ++i) delay *= 2;
  delay = std::min<long>(delay, kMaxDelayMs);
  const double share = 0.5 + 0.5 * std::clamp(unit_random, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<long>(delay * share));
}

Broker::Broker(const BrokerConfig& config)
    : config_(config), status_topic_(config.prefix + "/status") {}

Broker::~Broker() {
  // A zero timeout skips the "offline" message but still gives the thread its two seconds to end.
  if (thread_.joinable()) stop(std::chrono::milliseconds(0));
  // A thread left in a connect still uses the client.
  if (mosq_ != nullptr && !abandoned_) mosquitto_destroy(mosq_);
}

bool Broker::start(std::string* error) {
  static LibraryInit init;
  // The clean session makes the broker forget subscriptions, so on_connect subscribes again each
  // time. The last argument comes back as self in the callbacks.
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = "cannot create the broker client";
    return false;
  }
  // Needed because run() drives the loop itself while other threads publish on the same client.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_publish_callback_set(mosq_, on_publish);
  mosquitto_message_callback_set(mosq_, on_message);
  static const char kOffline[] = "offline";
  // The will travels in the CONNECT packet, so it has to be set before the thread starts. The
  // broker sends it when the connection ends without a DISCONNECT.
  int rc = mosquitto_will_set(mosq_, status_topic_.c_str(), sizeof kOffline - 1, kOffline, 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty())
    rc = mosquitto_username_pw_set(
        mosq_, config_.username.c_str(),
        config_.password_file.empty() ? nullptr : config_.password.c_str());
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("broker client: ") + mosquitto_strerror(rc);
    return false;
  }
  if (config_.tls()) {
    rc = mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr,
                           config_.cert_file.empty() ? nullptr : config_.cert_file.c_str(),
                           config_.key_file.empty() ? nullptr : config_.key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("TLS with ca_file ") + config_.ca_file + ": " + mosquitto_strerror(rc);
      return false;
    }
  }
  // The network thread takes no signal: it inherits this mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

bool Broker::stop(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  if (connected_.load() && timeout.count() > 0) {
    int mid = 0;
    if (publish(status_topic_, "offline", 1, true, &mid)) {
      while (!delivered(mid) && connected_.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Set only after the wait above: the network thread must keep looping to send "offline" and
  // receive its acknowledgement.
  stopping_.store(true);
  {
    // backoff_wait() tests stopping_ under this mutex. Taking it between the store and the notify
    // means the waiter has either seen the flag or is already waiting, so the wakeup cannot be
    // lost.
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  pause_.notify_all();
  // A connect that hangs on an unreachable host is not waited for.
  const auto join_end = std::max(end, std::chrono::steady_clock::now()) + std::chrono::seconds(2);
  while (!finished_.load() && std::chrono::steady_clock::now() < join_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Reached on a repeated call: the result of the first one is given again.
  if (!thread_.joinable()) return !abandoned_;
  if (finished_.load()) {
    thread_.join();
    return true;
  }
  // Destroying a std::thread that is still joinable would terminate the process.
  thread_.detach();
  abandoned_ = true;
  return false;
}

bool Broker::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                     int* mid) {
  if (!connected_.load() || mosq_ == nullptr) return false;
  int id = 0;
  // The id is noted under the lock before the acknowledgement can come;
  // libmosquitto calls on_publish with none of the locks publishing takes.
  std::unique_lock<std::mutex> lock(ack_mutex_, std::defer_lock);
  if (mid != nullptr) lock.lock();
  const int rc = mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  if (mid != nullptr) {
    *mid = id;
    // QoS 0 ids are not noted, so delivered() is true for them at once, as for any id not in the
    // set.
    if (qos > 0) unacknowledged_.insert(id);
  }
  return true;
}

bool Broker::delivered(int mid) const {
  std::lock_guard<std::mutex> lock(ack_mutex_);
  return unacknowledged_.count(mid) == 0;
}

bool Broker::take(Inbound* message, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A wake() that came before this call still counts: take() then returns without waiting, and the
  // flag is used up.
  if (inbox_.empty() && !woken_)
    inbox_ready_.wait_for(lock, timeout, [this] { return !inbox_.empty() || woken_; });
  woken_ = false;
  if (inbox_.empty()) return false;
  *message = std::move(inbox_.front());
  inbox_.pop_front();
  return true;
}

void Broker::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  inbox_ready_.notify_all();
}

// ---- the network thread -------------------------------------------------------

void Broker::on_connect(mosquitto* m, void* self, int rc) {
  auto* b = static_cast<Broker*>(self);
  // A refusal leaves connected_ false and failures_ as it is, so the backoff keeps growing; run()
  // reports the text once the loop fails.
  if (rc != 0) {
    b->refusal_ = std::string("refused: ") + mosquitto_connack_string(rc);
    return;
  }
  b->refusal_.clear();
  b->failures_ = 0;
  const std::string where = b->config_.host + ":" + std::to_string(b->config_.port);
  if (b->down_logged_ || !b->ever_connected_)
    log_line("connected to the broker %s%s as %s", where.c_str(), b->config_.tls() ? " (TLS)" : "",
             b->config_.client_id.c_str());
  b->down_logged_ = false;
  b->ever_connected_ = true;
  // The plus sign matches exactly one level: with prefix plant, plant/pump/set arrives and
  // plant/a/b/set does not.
  const std::string sets = b->config_.prefix + "/+/set";
  mosquitto_subscribe(m, nullptr, sets.c_str(), 1);
  static const char kOnline[] = "online";
  mosquitto_publish(m, nullptr, b->status_topic_.c_str(), sizeof kOnline - 1, kOnline, 1, true);
  // Set after the subscription and "online" are queued, and before the count rises, so whoever
  // reacts to a new count can already publish.
  b->connected_.store(true);
  b->connections_.fetch_add(1);
}

void Broker::on_disconnect(mosquitto* /*m*/, void* self, int /*rc*/) {
  static_cast<Broker*>(self)->connected_.store(false);
}

void Broker::on_publish(mosquitto* /*m*/, void* self, int mid) {
  auto* b = static_cast<Broker*>(self);
  std::lock_guard<std::mutex> lock(b->ack_mutex_);
  b->unacknowledged_.erase(mid);
}

void Broker::on_message(mosquitto* /*m*/, void* self, const mosquitto_message* message) {
  auto* b = static_cast<Broker*>(self);
  Inbound in;
  in.topic = message->topic != nullptr ? message->topic : "";
  in.retained = message->retain;
  if (message->payload != nullptr && message->payloadlen > 0)
    in.payload.assign(static_cast<const char*>(message->payload),
                      static_cast<std::size_t>(message->payloadlen));
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(b->mutex_);
    // When full, the newest message is dropped and the waiting ones keep their order.
    if (b->inbox_.size() >= kInboxLimit)
      dropped = true;
    else
      b->inbox_.push_back(std::move(in));
  }
  if (dropped)
    log_line("more than %zu set messages wait: dropped one on %s", kInboxLimit, message->topic);
  else
    b->inbox_ready_.notify_one();
}

void Broker::outage(const std::string& cause) {
  connected_.store(false);
  // Counted before the early return: later failures stay silent in the log but still lengthen the
  // backoff.
  ++failures_;
  if (down_logged_) return;
  down_logged_ = true;
  log_line("broker %s:%d: %s; reconnecting with a backoff of up to %d s", config_.host.c_str(),
           config_.port, cause.c_str(), kMaxDelayMs / 1000);
}

void Broker::backoff_wait() {
  static thread_local std::mt19937 random{std::random_device{}()};
  const auto delay =
      reconnect_delay(failures_, std::uniform_real_distribution<double>(0, 1)(random));
  std::unique_lock<std::mutex> lock(mutex_);
  pause_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void Broker::run() {
  bool socket_open = false;
  while (!stopping_.load()) {
    if (!socket_open) {
      const int rc =
          mosquitto_connect(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
      if (rc != MOSQ_ERR_SUCCESS) {
        outage(rc == MOSQ_ERR_ERRNO ? std::string("cannot connect: ") + std::strerror(errno)
                                    : std::string("cannot connect: ") + mosquitto_strerror(rc));
        backoff_wait();
        continue;
      }
      // Only the socket is open here; the broker's answer arrives in mosquitto_loop, which calls
      // on_connect.
      socket_open = true;
    }
    const int rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
    if (rc == MOSQ_ERR_SUCCESS) continue;
    socket_open = false;
    if (stopping_.load()) break;
    std::string cause = !refusal_.empty() ? refusal_
                        : rc == MOSQ_ERR_ERRNO
                            ? std::string("connection lost: ") + std::strerror(errno)
                            : std::string("connection lost: ") + mosquitto_strerror(rc);
    // Comes after the cause is composed, since this call may change errno.
    mosquitto_disconnect(mosq_);
    outage(cause);
    backoff_wait();
  }
  if (socket_open) {
    mosquitto_disconnect(mosq_);
    // The DISCONNECT goes out within a few passes of the loop.
    for (int i = 0; i < 10 && mosquitto_loop(mosq_, 20, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
  }
  connected_.store(false);
  // Stored last, so that stop() joins a thread with nothing left to do.
  finished_.store(true);
}

}  // namespace rk512::mqtt
