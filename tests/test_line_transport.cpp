// The transports: the PARMRK decoder as a table, the serial transport over
// a fresh pseudo-terminal pair per test, the TCP transport against a
// loopback listener of the test's own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fake_sysfs.h"
#include "line_char.h"
#include "line_settings.h"
#include "port_speed.h"
#include "pty_check.h"
#include "test_support.h"
#include "transport.h"

namespace {

using rk512::line::IoResult;
using rk512::line::IoStatus;
using rk512::line::LineChar;
using rk512::line::LineSettings;
using rk512::line::ParmrkDecoder;
using rk512::line::SerialTransport;
using rk512::line::TcpTransport;
using rk512::line::Transport;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWaitMs = 5000;  // generous bound on anything the kernel does at once
// Short names for the table below. errors is a set of bits, so one character can carry two of
// them, as in kP | kF.
constexpr std::uint8_t kP = rk512::line::kParityError;
constexpr std::uint8_t kF = rk512::line::kFramingError;
constexpr std::uint8_t kBrk = rk512::line::kBreak;

// For failure messages: a clean 0x41 followed by a clean 0xFF reads "41/0 FF/0 ", the byte first
// and its error bits after the slash, both in hex.
std::string show(const std::vector<LineChar>& chars) {
  std::string text;
  char item[16];
  for (const LineChar& c : chars) {
    std::snprintf(item, sizeof item, "%02X/%X ", c.byte, c.errors);
    text += item;
  }
  return text;
}

// Compares the error bits as well as the bytes. The sizes come first, so that the index is valid
// in both vectors.
bool same(const std::vector<LineChar>& a, const std::vector<LineChar>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].byte != b[i].byte || a[i].errors != b[i].errors) return false;
  }
  return true;
}

// Reading the directory opens a descriptor that is listed too, so the number itself is one too
// high. Compare two calls with each other, as the tests do before and after an open that fails.
int open_fd_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// ---- PARMRK --------------------------------------------------------------------

TEST(ParmrkDecoder, DecodesMarksHoweverTheReadsSplitThem) {
  // parity tells the decoder what FF 00 x stands for: with parity on, the driver's mark may mean a
  // parity or a framing error and both bits are set; with parity off, framing alone is left.
  struct Row {
    const char* name;
    bool parity;
    Bytes raw;
    std::vector<LineChar> chars;
  };
  // Marks are taken from the left, which matters where they touch. FF 00 FF FF FF is the marked
  // byte FF (FF 00 FF) followed by the data byte FF (FF FF). The last row splits into FF 00 00, FF
  // FF, FF 00 7E and 03: four characters out of nine bytes.
  const Row rows[] = {
      {"plain bytes", true, {0x02, 0x10, 0x41}, {{0x02, 0}, {0x10, 0}, {0x41, 0}}},
      {"FF FF is the data byte 0xFF",
       true,
       {0x10, 0xFF, 0xFF, 0x03},
       {{0x10, 0}, {0xFF, 0}, {0x03, 0}}},
      {"two data bytes 0xFF", true, {0xFF, 0xFF, 0xFF, 0xFF}, {{0xFF, 0}, {0xFF, 0}}},
      {"FF 00 00 is a break",
       true,
       {0x02, 0xFF, 0x00, 0x00, 0x10},
       {{0x02, 0}, {0x00, kBrk}, {0x10, 0}}},
      {"FF 00 x with parity on", true, {0xFF, 0x00, 0x41}, {{0x41, kP | kF}}},
      {"FF 00 x with parity off", false, {0xFF, 0x00, 0x41}, {{0x41, kF}}},
      {"a marked 0xFF", true, {0xFF, 0x00, 0xFF, 0xFF, 0xFF}, {{0xFF, kP | kF}, {0xFF, 0}}},
      {"a marked 0x10 between data",
       true,
       {0x10, 0xFF, 0x00, 0x10, 0x10},
       {{0x10, 0}, {0x10, kP | kF}, {0x10, 0}}},
      {"lone FF before another byte", true, {0xFF, 0x41, 0x42}, {{0xFF, 0}, {0x41, 0}, {0x42, 0}}},
      {"break, then FF FF, then a marked byte",
       true,
       {0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x7E, 0x03},
       {{0x00, kBrk}, {0xFF, 0}, {0x7E, kP | kF}, {0x03, 0}}},
  };
  for (const Row& row : rows) {
    // Whole, then split in two at every position, then byte by byte.
    for (std::size_t cut = 0; cut <= row.raw.size(); ++cut) {
      // A new decoder for each cut, as it keeps state between feeds. A row of three bytes is run
      // with cuts 0 to 3; at 0 and 3 one of the two feeds is empty and must change nothing.
      ParmrkDecoder decoder(row.parity);
      std::vector<LineChar> out;
      decoder.feed(std::span(row.raw).first(cut), &out);
      decoder.feed(std::span(row.raw).subspan(cut), &out);
      EXPECT_TRUE(same(out, row.chars)) << row.name << ", cut at " << cut << ": " << show(out);
      // The rows all end on a complete mark, so nothing may be held back.
      EXPECT_FALSE(decoder.mid_mark()) << row.name;
    }
    ParmrkDecoder decoder(row.parity);
    std::vector<LineChar> out;
    // The span points at the loop's own copy of the byte, which is gone after the call, so the
    // decoder has to remember a begun mark by value.
    for (const std::uint8_t b : row.raw) decoder.feed(std::span(&b, 1), &out);
    EXPECT_TRUE(same(out, row.chars)) << row.name << ", byte by byte: " << show(out);
  }
}

TEST(ParmrkDecoder, AnUnfinishedMarkWaitsForItsRestAndResetDropsIt) {
  ParmrkDecoder decoder;
  std::vector<LineChar> out;
  // 0x41 is complete and comes out at once. FF 00 can still become a break or a marked byte,
  // depending on what follows, so it is held.
  const Bytes head = {0x41, 0xFF, 0x00};
  decoder.feed(head, &out);
  EXPECT_TRUE(same(out, {{0x41, 0}})) << show(out);
  EXPECT_TRUE(decoder.mid_mark());
  decoder.reset();  // a new open: the half mark belonged to the old line
  const Bytes next = {0x42};
  decoder.feed(next, &out);
  // Without the reset, FF 00 42 would have been put together and 0x42 would have come out marked
  // with errors instead of plain.
  EXPECT_TRUE(same(out, {{0x41, 0}, {0x42, 0}})) << show(out);
}

// ---- serial over a pseudo-terminal ------------------------------------------------

// A fresh pair: the transport opens the slave by name; the test keeps the
// master as the partner's end and a slave descriptor of its own to look at
// the port's settings.
class Pty {
 public:
  // ADD_FAILURE rather than ASSERT, because gtest's fatal assertions return from the function and
  // cannot be used in a constructor.
  Pty() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    name_ = name;
    // Non-blocking, so that a read or write at the master gives an error instead of hanging the
    // test when the pair has nothing to give or no room.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  // A test may have closed the master already. close_master leaves -1 behind, so the number, which
  // the kernel may have given to another descriptor by then, is not closed twice.
  ~Pty() {
    close_master();
    if (slave_ >= 0) ::close(slave_);
  }
  // The object owns both descriptors; a copy would close them a second time.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& name() const { return name_; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // Closing the master hangs up the slave, which is how a test makes the line go away.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // On a short write the ASSERT leaves only this function. The test goes on, with the failure
  // recorded.
  void send(const Bytes& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
  }
  // Reads at the master until count bytes came or the bound passed.
  Bytes receive(std::size_t count) const {
    // When the time runs out the bytes received so far are returned, so the comparison in the test
    // shows what is missing.
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      // Covers a timeout and an interrupted poll alike. The wait of 100 ms is short so that the
      // deadline is looked at again soon.
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buffer[4096];
      const long n = ::read(master_, buffer, sizeof buffer);
      // A read takes whatever is there, so more than count bytes can come back; a test that
      // compares for equality then notices the surplus.
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

// Polls the transport until count characters came, the line is lost, or the
// bound passed; returns the last status.
IoStatus read_chars(Transport& t, std::size_t count, std::vector<LineChar>* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // The result if nothing ever arrives, so a test can tell silence from a lost line.
  IoStatus status = IoStatus::kWouldBlock;
  while (out->size() < count && std::chrono::steady_clock::now() < deadline) {
    // The transport is asked each round what to wait for, and what poll found is handed to its
    // read, as in an event loop.
    pollfd p{t.fd(), t.poll_events(), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    status = t.read(out, p.revents).status;
    // No more can come after these two. On the other statuses the loop goes on until there are
    // enough characters or the time is up.
    if (status == IoStatus::kLineLost || status == IoStatus::kFailed) break;
  }
  return status;
}

// The fields not named here keep their defaults.
LineSettings settings_with(rk512::line::Parity parity, rk512::line::Flow flow, int baud) {
  LineSettings s;
  s.parity = parity;
  s.flow = flow;
  s.baud = baud;
  return s;
}

// Looks at each open from three sides: what open() reports, the termios seen through the test's
// own slave descriptor, and what read_back_port makes of the driver's answer.
TEST(SerialTransport, OpensInRawModeAndWarnsOfTheParityAPtyDrops) {
  RK512_SKIP_WITHOUT_PTYS();
  using rk512::line::Flow;
  using rk512::line::Parity;
  struct Row {
    const char* name;
    LineSettings settings;
    speed_t speed;
    bool warns;
  };
  // A pseudo-terminal does not keep the parity bit, so the rows that ask for even or odd expect a
  // warning and the one without parity expects none.
  const Row rows[] = {
      {"defaults: 9600 even", LineSettings{}, B9600, true},
      {"odd at 2400", settings_with(Parity::kOdd, Flow::kNone, 2400), B2400, true},
      {"none with rtscts at 115200", settings_with(Parity::kNone, Flow::kRtsCts, 115200), B115200,
       false},
  };
  for (const Row& row : rows) {
    Pty pty;
    SerialTransport port(pty.name(), row.settings);
    const rk512::line::OpenResult opened = port.open();
    ASSERT_TRUE(opened.ok) << row.name << ": " << opened.error;
    EXPECT_EQ(opened.device, pty.name()) << row.name;
    // ASSERT, because warnings[0] is read next.
    ASSERT_EQ(opened.warnings.size(), row.warns ? 1u : 0u) << row.name;
    if (row.warns) {
      EXPECT_NE(opened.warnings[0].find("pseudo-terminal"), std::string::npos) << row.name;
      EXPECT_NE(opened.warnings[0].find(rk512::line::parity_name(row.settings.parity)),
                std::string::npos)
          << row.name << ": " << opened.warnings[0];
    }
    // Non-blocking keeps a quiet line from stalling the caller, and close-on-exec keeps the port,
    // with its lock, from passing to a program started later.
    EXPECT_NE(fcntl(port.fd(), F_GETFL) & O_NONBLOCK, 0) << row.name;
    EXPECT_NE(fcntl(port.fd(), F_GETFD) & FD_CLOEXEC, 0) << row.name;

    termios t{};
    // The settings belong to the terminal and not to a descriptor, so what the transport set
    // through its own shows up here.
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0) << row.name;
    // The character size is a field of several bits; it has to be masked and compared as a whole,
    // not tested as a flag.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << row.name;
    EXPECT_NE(t.c_cflag & CREAD, 0u) << row.name;
    EXPECT_NE(t.c_cflag & CLOCAL, 0u) << row.name;
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u) << row.name;
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, row.settings.flow == Flow::kRtsCts) << row.name;
    // The whole word is compared, so flags that would change or swallow data must be off as well:
    // ICRNL would turn 0x0D into 0x0A, IXON would take 0x11 and 0x13 as flow control, ISTRIP would
    // cut the top bit.
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(INPCK | PARMRK)) << row.name;
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << row.name;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << row.name;
    // One byte satisfies a read, with no timer between bytes. With VMIN 0 a read that finds
    // nothing may return 0, which is also what a hang-up gives.
    EXPECT_EQ(t.c_cc[VMIN], 1) << row.name;
    EXPECT_EQ(t.c_cc[VTIME], 0) << row.name;
    EXPECT_EQ(cfgetospeed(&t), row.speed) << row.name;
    EXPECT_EQ(cfgetispeed(&t), row.speed) << row.name;

    // As the driver reports them: the pty without parity.
    std::string error;
    const auto back = rk512::line::read_back_port(port.fd(), &error);
    ASSERT_TRUE(back.has_value()) << row.name << ": " << error;
    EXPECT_EQ(back->baud_out, row.settings.baud) << row.name;
    EXPECT_EQ(back->baud_in, row.settings.baud) << row.name;
    // None for the even and odd rows too: this is what the driver kept, not what was asked for.
    EXPECT_EQ(back->parity, Parity::kNone) << row.name;
    EXPECT_EQ(back->data_bits, 8) << row.name;
    EXPECT_EQ(back->stop_bits, 1) << row.name;
    EXPECT_EQ(back->flow, row.settings.flow == Flow::kRtsCts ? "rtscts" : "none") << row.name;
  }
}

// Each rate BAUD may take opens the line at its own speed.
TEST(SerialTransport, EveryStandardRateSetsItsSpeed) {
  // The B constants are codes and not the rates as numbers, so each is paired by hand. The order
  // must be that of kStandardRates, because the loop compares the two by index.
  const std::pair<int, speed_t> speeds[] = {
      {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},
      {2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},
      {38400, B38400}, {57600, B57600}, {115200, B115200},
  };
  // Guards the indexing below, and makes a rate added to kStandardRates fail here until it has its
  // row.
  ASSERT_EQ(std::size(speeds), std::size(rk512::line::kStandardRates));
  for (std::size_t i = 0; i < std::size(speeds); ++i) {
    const auto [rate, speed] = speeds[i];
    EXPECT_EQ(rk512::line::kStandardRates[i], rate);
    Pty pty;
    LineSettings settings;
    settings.baud = rate;
    SerialTransport port(pty.name(), settings);
    const rk512::line::OpenResult opened = port.open();
    ASSERT_TRUE(opened.ok) << rate << ": " << opened.error;
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0) << rate;
    EXPECT_EQ(cfgetospeed(&t), speed) << rate;
    EXPECT_EQ(cfgetispeed(&t), speed) << rate;
  }
}

TEST(SerialTransport, CarriesBytesBothWaysAndDecodesTheDoubledFf) {
  RK512_SKIP_WITHOUT_PTYS();
  Pty pty;
  SerialTransport port(pty.name(), LineSettings{});
  ASSERT_TRUE(port.open().ok);

  // Out: as they are, 0xFF and 0x10 included.
  const Bytes out = {0x02, 0x10, 0x10, 0xFF, 0x00, 0x03, 0x11, 0x13, 0x0D, 0x0A};
  // PARMRK works on input only, so 0xFF and FF 00 leave unescaped. Ten bytes fit into the device
  // at once, hence the full count and nothing pending.
  const IoResult wrote = port.write(out);
  EXPECT_EQ(wrote.status, IoStatus::kOk);
  EXPECT_EQ(wrote.count, out.size());
  EXPECT_FALSE(port.write_pending());
  EXPECT_EQ(pty.receive(out.size()), out);

  // In: the driver doubles 0xFF; it arrives as one data byte.
  pty.send({0x10, 0xFF, 0x03, 0x11, 0x13, 0x0D, 0x7F});
  std::vector<LineChar> in;
  // Seven bytes were sent, the driver hands over eight, and seven characters must come out. That
  // 0x11, 0x13 and 0x0D are among them shows that neither flow control nor a line-end mapping
  // touches the input.
  EXPECT_EQ(read_chars(port, 7, &in), IoStatus::kOk);
  EXPECT_TRUE(
      same(in, {{0x10, 0}, {0xFF, 0}, {0x03, 0}, {0x11, 0}, {0x13, 0}, {0x0D, 0}, {0x7F, 0}}))
      << show(in);

  // Nothing there is no lost line.
  std::vector<LineChar> none;
  // With no bytes there the non-blocking read finds nothing, and that must not be taken for the
  // end of the line.
  EXPECT_EQ(port.read(&none).status, IoStatus::kWouldBlock);
}

// What the device does not take now waits and goes out on POLLOUT, in order.
TEST(SerialTransport, KeepsWhatTheDeviceDoesNotTakeAndFlushesItInOrder) {
  RK512_SKIP_WITHOUT_PTYS();
  Pty pty;
  SerialTransport port(pty.name(), LineSettings{});
  ASSERT_TRUE(port.open().ok);
  // Far more than a pseudo-terminal buffers, so the first write is cut short.
  Bytes out(256 * 1024);
  // Each block of 256 bytes starts one higher than the block before: byte 0 is 0, and byte 256 is
  // 256 * 7 + 1 = 1793, which is 1 in eight bits. A lost, doubled or swapped block therefore
  // shows, which a pattern repeating every 256 bytes would hide.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 256);

  // count is what the device took at once. A partial write is still kOk, because the transport
  // keeps the rest.
  const IoResult first = port.write(out);
  ASSERT_EQ(first.status, IoStatus::kOk);
  ASSERT_LT(first.count, out.size()) << "the pty took everything at once: no partial write seen";
  EXPECT_TRUE(port.write_pending());
  // POLLOUT is asked for while something is waiting; without it the loop would not learn that
  // there is room again.
  EXPECT_NE(port.poll_events() & POLLOUT, 0);

  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (got.size() < out.size() && std::chrono::steady_clock::now() < deadline) {
    // Built anew each round, because poll_events() changes once the last kept byte is out.
    pollfd fds[2] = {{pty.master(), POLLIN, 0}, {port.fd(), port.poll_events(), 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    // Reading at the master is what makes room for the port, so both ends have to be served in the
    // same loop.
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint8_t buffer[8192];
      const long n = ::read(pty.master(), buffer, sizeof buffer);
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    if ((fds[1].revents & POLLOUT) != 0) {
      // kWouldBlock is no failure here: the room may be gone again, and the rest waits for the
      // next POLLOUT.
      const IoStatus status = port.flush().status;
      ASSERT_TRUE(status == IoStatus::kOk || status == IoStatus::kWouldBlock);
    }
  }
  EXPECT_FALSE(port.write_pending());
  // Exactly POLLIN: a port with room is writable nearly all the time, so a POLLOUT left in would
  // make poll return at once, over and over.
  EXPECT_EQ(port.poll_events(), POLLIN);
  EXPECT_TRUE(got == out) << got.size() << " of " << out.size() << " bytes, or out of order";
}

// What is still queued for the line is dropped on request: the bytes the
// transport kept and those the driver holds; what is written next goes out
// at once.
TEST(SerialTransport, DiscardDropsWhatIsStillQueuedForTheLine) {
  RK512_SKIP_WITHOUT_PTYS();
  Pty pty;
  SerialTransport port(pty.name(), LineSettings{});
  ASSERT_TRUE(port.open().ok);
  // The filler is 0xA5 throughout and the marker below contains no 0xA5, so the two cannot be
  // confused when leftovers arrive before the marker.
  const Bytes out(256 * 1024, 0xA5);
  const IoResult first = port.write(out);
  ASSERT_EQ(first.status, IoStatus::kOk);
  // Without a rest kept by the transport there would be nothing for the discard to prove.
  ASSERT_TRUE(port.write_pending()) << "the pty took everything at once";
  port.discard_output();
  // The transport's own rest must be gone at once, without any poll or flush in between.
  EXPECT_FALSE(port.write_pending());
  const Bytes marker = {0x02, 0x5A, 0x02};
  ASSERT_EQ(port.write(marker).status, IoStatus::kOk);

  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // Reads until the last three bytes are the marker, comparing from the back because filler may
  // come first. The size is tested first: on a shorter got, std::equal would run past its
  // beginning.
  while (
      (got.size() < marker.size() || !std::equal(marker.rbegin(), marker.rend(), got.rbegin())) &&
      std::chrono::steady_clock::now() < deadline) {
    pollfd fd{pty.master(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    std::uint8_t buffer[8192];
    const long n = ::read(pty.master(), buffer, sizeof buffer);
    if (n > 0) got.insert(got.end(), buffer, buffer + n);
  }
  // Must hold before the next line, which walks back over three bytes of got.
  ASSERT_GE(got.size(), marker.size());
  EXPECT_TRUE(std::equal(marker.rbegin(), marker.rend(), got.rbegin())) << "the marker never came";
  // The driver's queue went too, not only what the transport kept: less
  // came than the driver had taken (what already sat in the reading side's
  // buffer, up to 4 KiB, is past taking back).
  EXPECT_LT(got.size(), first.count)
      << got.size() << " bytes came, the driver took " << first.count;
}

// flock keeps a second opener out, root included; the lock goes with close.
TEST(SerialTransport, IsExclusiveUntilClosed) {
  RK512_SKIP_WITHOUT_PTYS();
  Pty pty;
  SerialTransport first(pty.name(), LineSettings{});
  ASSERT_TRUE(first.open().ok);
  SerialTransport second(pty.name(), LineSettings{});
  // Counted after the first open, so a difference can come only from the second.
  const int fds_before = open_fd_count();
  const rk512::line::OpenResult refused = second.open();
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find(pty.name()), std::string::npos) << refused.error;
  // Either wording will do, as the refusal may name the port as in use or as held exclusively.
  EXPECT_TRUE(refused.error.find("in use") != std::string::npos ||
              refused.error.find("exclusive") != std::string::npos)
      << refused.error;
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(open_fd_count(), fds_before) << "the failed open left a descriptor behind";

  first.close();
  // The object whose open was refused is used again, so a failed open must leave it fit for
  // another try.
  EXPECT_TRUE(second.open().ok) << "the lock outlived the close";
}

TEST(SerialTransport, RestoresThePortsSettingsOnClose) {
  RK512_SKIP_WITHOUT_PTYS();
  Pty pty;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  // Chosen to differ from what the open sets (9600 baud, no line editing, no echo, no input
  // mapping), so that a missing restore cannot go unnoticed.
  cfsetospeed(&before, B4800);
  cfsetispeed(&before, B4800);
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= ICRNL | IXON;
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);
  // Read back, because tcsetattr reports success even if the driver took only part of the request.
  // The comparison has to be with what it really kept.
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  {
    SerialTransport port(pty.name(), LineSettings{});
    ASSERT_TRUE(port.open().ok);
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
    // Shows that the open did change the settings, so that there is something to restore.
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    port.close();
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B4800));
    // The control characters count too: VMIN and VTIME live in this array and are set by the open.
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    // The port is left open on purpose at the end of the block, and this second open has to save
    // the settings afresh after the close.
    ASSERT_TRUE(port.open().ok);  // the destructor restores too
  }
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B4800));
}

TEST(SerialTransport, ReportsTheLineLostWhenThePartnersEndCloses) {
  RK512_SKIP_WITHOUT_PTYS();
  Pty pty;
  SerialTransport port(pty.name(), LineSettings{});
  ASSERT_TRUE(port.open().ok);
  // One byte goes through first, so the loss reported later is that of a line that worked.
  pty.send({0x02});
  std::vector<LineChar> in;
  ASSERT_EQ(read_chars(port, 1, &in), IoStatus::kOk);

  pty.close_master();
  std::vector<LineChar> more;
  // The hang-up has to end the wait early; a port that reported only kWouldBlock would run into
  // the time limit and return that instead.
  EXPECT_EQ(read_chars(port, 1, &more), IoStatus::kLineLost);
  EXPECT_TRUE(more.empty());
  // Writing must report the loss as well, since a caller may happen to write before it reads
  // again.
  const IoResult wrote = port.write(Bytes{0x02});
  EXPECT_TRUE(wrote.status == IoStatus::kLineLost)
      << static_cast<int>(wrote.status) << " " << wrote.reason;
}

TEST(SerialTransport, FailedOpensNameThePortAndLeaveNoDescriptor) {
  rk512::test::TempDir dir;
  rk512::test::write_file(dir.file("plain"), "not a tty");
  struct Row {
    std::string port;
    const char* reason;
  };
  // The plain file is the row where a descriptor can be left behind: it opens, and is refused only
  // afterwards for not being a terminal. The last row is a name as a file with \r\n line ends
  // would give it; the message has to name the carriage return, which is invisible when the name
  // is printed.
  const Row rows[] = {
      {dir.file("missing"), "No such file"},
      {dir.file("plain"), "not a terminal"},
      {"/dev/ttyS0\r", "carriage return"},
  };
  for (const Row& row : rows) {
    SerialTransport port(row.port, LineSettings{});
    const int fds_before = open_fd_count();
    const rk512::line::OpenResult opened = port.open();
    EXPECT_FALSE(opened.ok) << row.port;
    EXPECT_NE(opened.error.find(row.reason), std::string::npos) << opened.error;
    EXPECT_EQ(open_fd_count(), fds_before) << row.port;
    // -1 is also a value poll() skips, so a closed port in a poll set does no harm.
    EXPECT_EQ(port.fd(), -1) << row.port;
  }
}

// PORT is resolved at every open: a symlink re-pointed to another pair
// leads the next open there.
TEST(SerialTransport, ResolvesASymlinkAfreshAtEveryOpen) {
  RK512_SKIP_WITHOUT_PTYS();
  rk512::test::TempDir dir;
  const std::string link = dir.file("plc");
  Pty first;
  Pty second;
  ASSERT_EQ(symlink(first.name().c_str(), link.c_str()), 0);
  // The transport is given the link's name, not its target, and has to keep that name for later
  // opens.
  SerialTransport port(link, LineSettings{});
  rk512::line::OpenResult opened = port.open();
  ASSERT_TRUE(opened.ok) << opened.error;
  // device names the terminal the link led to, not the link.
  EXPECT_EQ(opened.device, first.name());

  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(second.name().c_str(), link.c_str()), 0);
  opened = port.open();  // closes the first
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.device, second.name());
  ASSERT_EQ(port.write(Bytes{0x15}).status, IoStatus::kOk);
  // The byte arriving at the second pair proves that the descriptor was changed too, and not just
  // the name reported.
  EXPECT_EQ(second.receive(1), Bytes{0x15});
}

// ---- how promptly the port hands bytes on ---------------------------------------

// The latency timer in a sysfs tree of the test's own: by the tty's name
// (from its device number, else from the device it opened), else in the
// tty's directory and a bounded number of its parents; a slow one comes
// with the command that lowers it and a udev rule.
TEST(PortSpeed, FindsTheLatencyTimerAndAdvisesOnASlowOne) {
  namespace fs = std::filesystem;
  using rk512::test::FakePort;
  // Where the timer is expected: under class/tty by the tty's name, by going up from the tty's
  // directory, or not at all.
  enum class Where { kNone, kClass, kWalk };
  struct Row {
    const char* name;
    FakePort port;
    bool other_number;  // the tree knows another device number than the port's
    Where where;
    // -1 stands for no usable timer, as in the result of the lookup.
    int ms;
  };
  // The walk reaches two levels above the port and no further. A timer that is not a number, or is
  // above 255, counts as not there. A missing driver link does not hide the timer; it changes only
  // the advice.
  const Row rows[] = {
      {"the class entry's device, 16 ms", FakePort{}, false, Where::kClass, 16},
      {"1 ms", FakePort{.timer = "1\n"}, false, Where::kClass, 1},
      {"no class entry: by the device number", FakePort{.class_entry = false}, false, Where::kWalk,
       16},
      {"by the name of the device opened", FakePort{}, true, Where::kClass, 16},
      {"two levels above the port: within the bound", FakePort{.timer_up = 2}, false, Where::kWalk,
       16},
      {"three levels above the port: beyond it", FakePort{.timer_up = 3}, false, Where::kNone, -1},
      {"no latency_timer (a UART)", FakePort{.timer = ""}, false, Where::kNone, -1},
      {"not a number", FakePort{.timer = "fast\n"}, false, Where::kNone, -1},
      {"above 255", FakePort{.timer = "256\n"}, false, Where::kNone, -1},
      {"no driver link", FakePort{.driver = ""}, false, Where::kClass, 16},
  };
  for (const Row& row : rows) {
    rk512::test::TempDir dir;
    const std::string root = dir.file("sys");
    // The path returned is where the tree really keeps the timer; the rows found by the walk are
    // compared with it.
    const std::string file = rk512::test::fake_usb_serial_port(root, makedev(188, 0), row.port);
    // The device node as udev names it: a symlink to a node of the tty's name.
    rk512::test::write_file(dir.file(row.port.name), "");
    ASSERT_EQ(symlink(dir.file(row.port.name).c_str(), dir.file("by-id").c_str()), 0);
    // With other_number the tree knows 188:0 and the lookup asks for 188:1. The number then leads
    // nowhere, and the name has to come from following by-id to the node it points at.
    const rk512::line::LatencyTimer found = rk512::line::find_latency_timer(
        makedev(188, row.other_number ? 1 : 0), dir.file("by-id"), root);
    EXPECT_EQ(found.ms, row.ms) << row.name;
    // The class path is expected as it is put together, links and all, while the walk gives a path
    // with its links resolved.
    const std::string expected_file =
        row.where == Where::kClass  ? root + "/class/tty/" + row.port.name + "/device/latency_timer"
        : row.where == Where::kWalk ? fs::canonical(file).string()
                                    : std::string();
    EXPECT_EQ(found.file, expected_file) << row.name;

    // Filled in by hand, so the advice is tested without opening a port.
    rk512::line::PortSpeed speed;
    speed.latency_timer_ms = found.ms;
    speed.latency_timer_file = found.file;
    speed.driver = found.driver;
    const std::string advice = rk512::line::latency_timer_advice(speed);
    // Slow means above 1 ms. Both 1 and the -1 of a missing timer are not slow, and for them the
    // advice must be empty.
    EXPECT_EQ(rk512::line::latency_timer_slow(speed), row.ms > 1) << row.name;
    if (row.ms > 1) {
      EXPECT_NE(advice.find(std::to_string(row.ms) + " ms"), std::string::npos) << advice;
      // The space after the file name makes sure the path ends there and is not the beginning of a
      // longer one.
      EXPECT_NE(advice.find("echo 1 | sudo tee " + found.file + " "), std::string::npos) << advice;
      EXPECT_NE(advice.find("ATTR{latency_timer}=\"1\""), std::string::npos) << advice;
      // The driver of the port's directory only, where a rule can match it.
      EXPECT_EQ(advice.find("DRIVER==\"ftdi_sio\"") != std::string::npos,
                !row.port.driver.empty() && row.port.timer_up == 0)
          << row.name << ": " << advice;
    } else {
      EXPECT_EQ(advice, "") << row.name;
    }
    if (row.ms < 0) {
      EXPECT_EQ(rk512::line::latency_timer_text(speed), "not exposed by the system") << row.name;
    }
  }
  // A tree that does not exist gives the same answer as a port without a timer.
  const rk512::line::LatencyTimer none =
      rk512::line::find_latency_timer(makedev(188, 0), "/dev/ttyUSB0", "/nonexistent/sys");
  EXPECT_EQ(none.ms, -1);
  EXPECT_EQ(none.file, "");
}

// On a pseudo-terminal, which has no serial ioctl: the low-latency request
// is refused quietly and the port works; the timer is that of the sysfs
// tree given, none in the real one (pseudo-terminals have no entry there).
TEST(PortSpeed, TheOpenAsksForLowLatencyAndLooksForTheTimer) {
  Pty pty;
  struct stat st {};
  // st_rdev is the device number of the slave. The tree below lists a ttyUSB7 under that number,
  // so the lookup finds its timer although the pseudo-terminal has another name.
  ASSERT_EQ(stat(pty.name().c_str(), &st), 0);
  rk512::test::TempDir dir;
  rk512::test::fake_usb_serial_port(dir.file("sys"), st.st_rdev,
                                    rk512::test::FakePort{.name = "ttyUSB7"});
  struct Row {
    const char* name;
    std::string root;
    int ms;
  };
  const Row rows[] = {{"a tree with the port", dir.file("sys"), 16},
                      {"the system's", rk512::line::kSysfsRoot, -1}};
  for (const Row& row : rows) {
    // The third argument is the root of the sysfs tree to search.
    SerialTransport port(pty.name(), LineSettings{}, row.root);
    const rk512::line::OpenResult opened = port.open();
    ASSERT_TRUE(opened.ok) << row.name << ": " << opened.error;
    ASSERT_TRUE(opened.speed.has_value()) << row.name;
    EXPECT_EQ(opened.speed->low_latency, rk512::line::LowLatency::kNotSupported) << row.name;
    EXPECT_EQ(rk512::line::low_latency_text(*opened.speed), "not supported by the driver");
    EXPECT_EQ(opened.speed->latency_timer_ms, row.ms) << row.name;
    // The 16 ms timer of the first row is slow, yet it adds no warning here; it is reported
    // through speed.
    EXPECT_EQ(opened.warnings.size(), 1u) << row.name << ": only the parity's";
    ASSERT_EQ(port.write(Bytes{0x02}).status, IoStatus::kOk) << row.name;
    EXPECT_EQ(pty.receive(1), Bytes{0x02}) << row.name;
  }
  // A device server has no such port.
  TcpTransport tcp("tcp:127.0.0.1:1", std::chrono::milliseconds(1000));
  // Whether the connect succeeds does not matter: speed stays empty either way.
  EXPECT_FALSE(tcp.open().speed.has_value());
}

// ---- TCP ------------------------------------------------------------------------------

// A loopback listener on a port of the kernel's choice: the device server.
class Listener {
 public:
  // The port is left at 0, so the kernel picks a free one at bind, and getsockname has to come
  // after that to learn which.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  // Either descriptor may have been closed by the test; -1 marks the ones that are gone.
  ~Listener() {
    close_peer();
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The form PORT has in the rc-file, so it goes to the transport as it is.
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  // The kernel completes a connection while it is still in the listen queue. That is why one
  // thread can open the transport first and accept here afterwards.
  bool accept_peer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return false;
    peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
  }
  // From here on a connect to the port is refused. The -1 keeps the destructor from closing the
  // number again.
  void close_listener() {
    ::close(fd_);
    fd_ = -1;
  }
  void close_peer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }
  void send(const Bytes& bytes) const {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<long>(bytes.size()));
  }
  Bytes receive(std::size_t count) const {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buffer[512];
      const long n = ::recv(peer_, buffer, sizeof buffer, 0);
      // At the end of the stream poll keeps reporting the socket as readable, so going on would
      // only spin until the deadline.
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

// If the query fails the value stays 0, so a check for a non-zero option fails as well.
int socket_option(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(TcpTransport, ConnectsAndCarriesRawBytesBothWays) {
  Listener server;
  TcpTransport line(server.address(), std::chrono::milliseconds(kWaitMs));
  const rk512::line::OpenResult opened = line.open();
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.device, server.address().substr(4));
  ASSERT_TRUE(server.accept_peer());
  // Without TCP_NODELAY small writes could be held back until earlier ones are acknowledged, and
  // without keep-alive a peer that vanished silently would not be noticed on a quiet connection.
  EXPECT_NE(socket_option(line.fd(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(socket_option(line.fd(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_NE(fcntl(line.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(line.fd(), F_GETFD) & FD_CLOEXEC, 0);

  const Bytes out = {0x02, 0xFF, 0x00, 0x00, 0x10, 0x10, 0x03};
  EXPECT_EQ(line.write(out).count, out.size());
  EXPECT_EQ(server.receive(out.size()), out);

  // No PARMRK over TCP: FF 00 00 is three data bytes.
  server.send({0x10, 0xFF, 0x00, 0x00, 0xFF, 0xFF});
  std::vector<LineChar> in;
  // Six bytes must give six characters. A PARMRK decoder would make three of them: 0x10, a break
  // and one 0xFF.
  EXPECT_EQ(read_chars(line, 6, &in), IoStatus::kOk);
  EXPECT_TRUE(same(in, {{0x10, 0}, {0xFF, 0}, {0x00, 0}, {0x00, 0}, {0xFF, 0}, {0xFF, 0}}))
      << show(in);
}

// The peer's last bytes still arrive; then the end is a lost line, and so
// is writing to it.
TEST(TcpTransport, ReportsTheLineLostWhenThePeerCloses) {
  Listener server;
  TcpTransport line(server.address(), std::chrono::milliseconds(kWaitMs));
  ASSERT_TRUE(line.open().ok);
  ASSERT_TRUE(server.accept_peer());
  server.send({0x15});
  server.close_peer();

  std::vector<LineChar> in;
  // Two characters are asked for and one comes, so the loop reads on until it meets the end of the
  // stream.
  EXPECT_EQ(read_chars(line, 2, &in), IoStatus::kLineLost);
  EXPECT_TRUE(same(in, {{0x15, 0}})) << show(in);
  IoStatus status = IoStatus::kOk;
  // The kernel may still accept a write after the peer has closed, until the peer's reset comes
  // back, so a few may succeed before one reports the loss.
  for (int i = 0; i < 100 && status == IoStatus::kOk; ++i) status = line.write(Bytes{0x02}).status;
  EXPECT_EQ(status, IoStatus::kLineLost);
}

TEST(TcpTransport, RefusedConnectNamesThePortAndLeavesNoDescriptor) {
  Listener server;
  const std::string address = server.address();
  // Listening first and closing afterwards gives a port number that was free a moment ago and now
  // has no listener.
  server.close_listener();
  TcpTransport line(address, std::chrono::milliseconds(kWaitMs));
  // Counted after the listener is closed, so that its descriptor does not blur the comparison.
  const int fds_before = open_fd_count();
  const rk512::line::OpenResult opened = line.open();
  EXPECT_FALSE(opened.ok);
  EXPECT_NE(opened.error.find(address), std::string::npos) << opened.error;
  EXPECT_NE(opened.error.find("refused"), std::string::npos) << opened.error;
  EXPECT_EQ(open_fd_count(), fds_before);
  EXPECT_FALSE(line.is_open());
}

}  // namespace
