/*
 * Runs the bridge's tests against real processes: spawn() forks the mosquitto broker and the
 * bridge with their output in log files that the tests can search, while Subscriber and Controller
 * work inside the test process. Messages arrive on the subscriber's network thread, which appends
 * them to messages_ under mutex_ and wakes wait_for() in the test's thread. Call connected()
 * before relying on messages, and take mark() before the action whose message wait_for() is to
 * find. A pid_ of -1 means that there is no child to signal.
 */
#include "mqtt_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "rk512_client.h"

#ifndef RK512_MQTT_PATH
#error "RK512_MQTT_PATH must be defined by the build"
#endif

namespace rk512::test::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
  ~LibraryInit() { mosquitto_lib_cleanup(); }
};

// The function-local static runs the library's set-up on the first call and its clean-up at normal
// process exit, however many subscribers are made.
void library_init() {
  static LibraryInit init;
}

// A child starts with SIGALRM at its default and no signal blocked: the
// library leaves SIGALRM ignored in the test between its naps.
void reset_signals_in_child() {
  // An ignored signal and the signal mask both survive execv, so without these resets the broker
  // or the bridge would inherit them.
  std::signal(SIGALRM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log_file) {
  // argv points into these copies, because execv takes non-const char pointers; text must not
  // change once the pointers are taken.
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    reset_signals_in_child();
    // Appending keeps the broker's earlier log across restart().
    const int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit skips the static destructors and exit handlers that the
    // child copied from the test; the parent still gets a pid and sees the failure as exit status
    // 127.
    _exit(127);
  }
  return pid;
}

}  // namespace

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false";
}

std::optional<std::string> mosquitto_path(std::string* why) {
  for (const char* path :
       {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"})
    if (access(path, X_OK) == 0) return std::string(path);
  *why = "no mosquitto broker installed (scripts/install-deps installs it)";
  return std::nullopt;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released before the return, so another process can take it before the caller does.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(addr.sin_port);
}

bool port_accepts(int port, int timeout_ms) {
  return wait_until(
      [port] {
        // A new socket for each attempt: after a failed connect the state of the old one is
        // unspecified.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (!ok) sleep_ms(10);
        return ok;
      },
      timeout_ms);
}

// ---- the broker ---------------------------------------------------------------------

Broker::Broker(const std::string& binary, const std::string& extra)
    : binary_(binary), port_(free_port()) {
  // As root mosquitto drops to its own user, which cannot read the test's
  // private files: it stays the test's user.
  const passwd* user = getpwuid(getuid());
  // extra follows the listener line, so that TLS options in it apply to this listener. It must end
  // with a newline, or log_dest would join its last line.
  write_file(dir_.file("mosquitto.conf"), "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                                              extra + "log_dest stderr\nuser " +
                                              (user != nullptr ? user->pw_name : "root") + "\n");
  start();
}

Broker::~Broker() {
  stop();
}

void Broker::start() {
  pid_ = spawn({binary_, "-c", dir_.file("mosquitto.conf")}, dir_.file("mosquitto.log"));
  // A broker that does not come up within 5 s does not throw here; ready() then reports false.
  ready_ = port_accepts(port_, 5000);
}

std::string Broker::log() const {
  return read_file(dir_.file("mosquitto.log"));
}

void Broker::stop() {
  // kill() with pid -1 would signal every process the user may signal. The guard also lets the
  // destructor follow an explicit stop().
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  wait_child(pid_, 5000);
  pid_ = -1;
  ready_ = false;
}

bool Broker::restart() {
  stop();
  start();
  return ready_;
}

// ---- the subscriber -----------------------------------------------------------------

JsonValue Message::json() const {
  // With false as the third argument a parse error yields a discarded value instead of an
  // exception; it becomes null here, as does an empty payload.
  nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
  return JsonValue(parsed.is_discarded() ? nlohmann::json() : std::move(parsed));
}

Subscriber::Subscriber(int port, const std::string& filter, const Options& options)
    : filter_(filter) {
  library_init();
  // Without a client id the library makes one up, which it allows only with a clean session; a
  // session that is to be kept needs a fixed id.
  mosq_ = options.client_id.empty() ? mosquitto_new(nullptr, true, this)
                                    : mosquitto_new(options.client_id.c_str(), false, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_message_callback_set(mosq_, on_message);
  if (!options.username.empty())
    mosquitto_username_pw_set(mosq_, options.username.c_str(), options.password.c_str());
  if (!options.ca_file.empty())
    mosquitto_tls_set(mosq_, options.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
  // A new thread inherits the mask of its creator, so SIGALRM is blocked just while the network
  // thread is started, then the caller's own mask is restored.
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &old);
  mosquitto_loop_start(mosq_);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Subscriber::~Subscriber() {
  // The network thread must have ended before the client and the members its callbacks use are
  // destroyed.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void Subscriber::on_connect(mosquitto* m, void* self, int rc) {
  auto* s = static_cast<Subscriber*>(self);
  if (rc != 0) return;
  mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
  std::lock_guard<std::mutex> lock(s->mutex_);
  // Nothing sets this back to false, so connected() tells that a connection was made at some time,
  // not that it still stands after a broker restart.
  s->connected_ = true;
  s->changed_.notify_all();
}

void Subscriber::on_message(mosquitto*, void* self, const ::mosquitto_message* m) {
  auto* s = static_cast<Subscriber*>(self);
  // The library frees m after the callback, hence the copies; they are made before the lock is
  // taken to hold it briefly.
  Message message;
  message.topic = m->topic;
  if (m->payloadlen > 0)
    message.payload.assign(static_cast<const char*>(m->payload),
                           static_cast<std::size_t>(m->payloadlen));
  message.retained = m->retain;
  message.at = Clock::now();
  std::lock_guard<std::mutex> lock(s->mutex_);
  s->messages_.push_back(std::move(message));
  s->changed_.notify_all();
}

bool Subscriber::connected(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The subscription takes effect a moment after the connection.
  const bool ok =
      changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return connected_; });
  // Released before the nap so that on_message() can store messages meanwhile.
  lock.unlock();
  sleep_ms(100);
  return ok;
}

std::size_t Subscriber::mark() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

std::optional<Message> Subscriber::wait_for(const std::string& topic, std::size_t from,
                                            int timeout_ms,
                                            const std::function<bool(const Message&)>& pred) {
  // One fixed deadline: messages that do not match wake the loop but do not extend the wait.
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t next = from;
  for (;;) {
    // messages_ only grows, so next stays valid across waits and a message is tested once. pred
    // runs with mutex_ held and must not call mark(), on() or count(), which lock it again. The
    // match is returned as a copy, since a later push_back can move the elements.
    for (; next < messages_.size(); ++next)
      if (messages_[next].topic == topic && pred(messages_[next])) return messages_[next];
    // A message can arrive just as the time runs out: with next at 3 and the size now 4, the loop
    // scans once more before it gives up.
    if (changed_.wait_until(lock, end) == std::cv_status::timeout && next >= messages_.size())
      return std::nullopt;
  }
}

std::vector<Message> Subscriber::on(const std::string& topic, std::size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Message> out;
  for (std::size_t i = from; i < messages_.size(); ++i)
    if (messages_[i].topic == topic) out.push_back(messages_[i]);
  return out;
}

std::size_t Subscriber::count(const std::string& topic, std::size_t from) const {
  return on(topic, from).size();
}

void Subscriber::publish(const std::string& topic, const std::string& payload, int qos,
                         bool retain) {
  // Does not wait for the broker's acknowledgement. A message whose topic matches filter_ also
  // comes back to this subscriber.
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                    qos, retain);
}

// ---- the bridge ---------------------------------------------------------------------

Bridge::Bridge(const std::string& config, const std::vector<std::string>& args) {
  log_file_ = dir_.file("bridge.log");
  std::vector<std::string> argv = {RK512_MQTT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(config);
  pid_ = spawn(argv, log_file_);
}

Bridge::~Bridge() {
  stop(5000);
}

std::string Bridge::log() const {
  return read_file(log_file_);
}

bool Bridge::log_shows(const std::string& text, int timeout_ms) const {
  return wait_until(
      [&] {
        // The whole log is read again on each try, so text written before the call counts too.
        const bool found = log().find(text) != std::string::npos;
        if (!found) sleep_ms(10);
        return found;
      },
      timeout_ms);
}

int Bridge::stop(int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const int status = wait_child(pid_, timeout_ms);
  // Once the child is reaped its pid can be reused, so it must not be signalled again.
  pid_ = -1;
  return status;
}

void Bridge::kill_hard() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no time limit; it also reaps the
  // child.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Bridge::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A death by signal is reported as 128 plus its number: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    sleep_ms(5);
  }
  // On a timeout pid_ is kept, so that stop() or the destructor can still end the child.
  return -1;
}

std::string config_text(const std::string& rc_file, int port, const std::string& prefix,
                        const std::string& points, const std::string& broker_extra,
                        const std::string& link_extra) {
  // Keys belong to the table header above them, so link_extra must stand before [broker], and
  // points must open with a table header of its own.
  return "[link]\nrc = \"" + rc_file + "\"\n" + link_extra +
         "\n[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) + "\nprefix = \"" +
         prefix + "\"\n" + broker_extra + "\n" + points;
}

// ---- the controller's words ---------------------------------------------------------

namespace {
// The last valid server number: getserver() gives a record for 9 and null for 10.
constexpr int kRecord = 9;
}

Controller::Controller(const std::string& rc_file) {
  // After a failure here or in the next call job_ is negative, and open() returns false.
  if (rk512m_open_shm(kRecord, rc_file.c_str(), 5) != 0) return;
  job_ = rk512m_open_auftr(kRecord, 2 * 256, 5);
}

Controller::~Controller() {
  close();
}

void Controller::close() {
  // The job is given back while the segment is still attached.
  if (job_ >= 0) rk512m_close_auftr(kRecord, job_, 2);
  job_ = -1;
  rk512m_close_shm(kRecord, 1);
}

int Controller::write(char dwtyp, int dbnr, int dw, const std::vector<std::uint16_t>& words) {
  unsigned char s3964 = 0, s512 = 0;
  // Success is RK512_WRITE_DONE (2), not 0. The 255 and 15 are what rkdemo names kNoKmbyte and
  // kNoKmbit.
  return rkm_write(kRecord, static_cast<unsigned char>(job_), words.data(), dwtyp,
                   static_cast<unsigned short>(dbnr), dw, static_cast<int>(words.size()), 255, 15,
                   0, 5, &s3964, &s512);
}

std::vector<std::uint16_t> Controller::fetch(char dwtyp, int dbnr, int dw, int count) {
  std::vector<std::uint16_t> words(static_cast<std::size_t>(count), 0);
  unsigned char s3964 = 0, s512 = 0;
  // A blocking fetch gives 0 when done; another code yields an empty vector, which a test can tell
  // from words that are all 0.
  if (rkm_fetch(kRecord, static_cast<unsigned char>(job_), words.data(), dwtyp,
                static_cast<unsigned short>(dbnr), dw, count, 255, 15, 0, 5, &s3964, &s512) != 0)
    return {};
  return words;
}

}  // namespace rk512::test::mqtt
