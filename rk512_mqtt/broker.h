// The broker's side of the bridge: one libmosquitto client run by a network
// thread of its own, which connects, keeps the connection, reconnects with a
// bounded, jittered exponential backoff, and hands incoming messages to the
// library's thread through a queue. Publishing works from any thread.
//
// The network thread blocks every signal: SIGALRM belongs to the client
// library's naps in the main thread, and the stop signals are the main
// thread's to take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "config.h"

struct mosquitto;
struct mosquitto_message;

namespace rk512::mqtt {

struct Inbound {
  std::string topic;
  std::string payload;
  bool retained = false;  // a retained message the broker kept, not one just sent
};

class Broker {
 public:
  explicit Broker(const BrokerConfig& config);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Sets the client up (last will, credentials, TLS) and starts the network
  // thread, which keeps trying to connect. False with the cause when the
  // client cannot be set up at all (a TLS file libmosquitto refuses).
  bool start(std::string* error);

  // Publishes "offline" on PREFIX/status (retained) while connected, waits up
  // to timeout for the broker's acknowledgement, disconnects and ends the
  // network thread. False when that thread hangs in a connect: it is left
  // behind, and the process should end at once.
  bool stop(std::chrono::milliseconds timeout);

  bool connected() const { return connected_.load(); }
  // Counts the connections made: a change tells the library's thread to
  // publish every point afresh.
  std::uint64_t connections() const { return connections_.load(); }

  // False when not connected or refused. With mid, the message's id: the
  // broker's acknowledgement of a QoS 1 message shows in delivered(mid).
  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               int* mid = nullptr);
  bool delivered(int mid) const;

  // Waits up to timeout for an inbound message; true with it in *message.
  bool take(Inbound* message, std::chrono::milliseconds timeout);
  // Wakes a take() that waits (the main thread, at a stop signal).
  void wake();

  const std::string& status_topic() const { return status_topic_; }

 private:
  static void on_connect(mosquitto* m, void* self, int rc);
  static void on_disconnect(mosquitto* m, void* self, int rc);
  static void on_publish(mosquitto* m, void* self, int mid);
  static void on_message(mosquitto* m, void* self, const mosquitto_message* message);

  void run();
  void outage(const std::string& cause);
  void backoff_wait();

  BrokerConfig config_;
  std::string status_topic_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  bool abandoned_ = false;  // the network thread was left in a connect
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> connections_{0};

  // Of the network thread alone.
  bool down_logged_ = false;
  bool ever_connected_ = false;
  int failures_ = 0;
  std::string refusal_;  // the broker's CONNACK refusal, for the outage line

  mutable std::mutex mutex_;
  std::condition_variable inbox_ready_;
  std::condition_variable pause_;
  std::deque<Inbound> inbox_;
  mutable std::mutex ack_mutex_;
  std::set<int> unacknowledged_;  // QoS 1 messages whose id a publisher asked for
  bool woken_ = false;
};

// The backoff before reconnect attempt number failures (1 on): 0.5 s
// doubling up to 30 s, then a random part of it from a half to the whole.
std::chrono::milliseconds reconnect_delay(int failures, double unit_random);

}  // namespace rk512::mqtt
