// rk512_mqtt end to end: a real mosquitto broker on a free loopback port, the
// real server with its simulated controller, the bridge as a child process
// and a subscriber of the test's own. The controller's words are written and
// read through the client library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mqtt_support.h"
#include "plcsim_process.h"
#include "pty_check.h"
#include "status.h"
#include "test_support.h"

namespace {

using namespace rk512::test;
using namespace rk512::test::mqtt;

// The flag stream tests, which wait for 40 data sets or more, allow four times this, 32 s.
constexpr int kWaitMs = 8000;  // a generous bound on every wait

// googletest builds a new fixture for each test, so each has its own temp dir and its
// configuration files count from 1 again. The tests start server, broker and subscriber first and
// the bridge last, so that its first messages find a listener.
class MqttBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    const auto path = mosquitto_path(&why);
    if (!path) {
      // A missing broker fails the run in CI, where a skip could go unnoticed, and skips it
      // elsewhere. Both macros return from SetUp, and googletest then leaves out the test body, so
      // mosquitto_ is never used unset.
      if (in_ci()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    mosquitto_ = *path;
  }

  // Writes the configuration into the temp dir and names it.
  std::string config(const std::string& text) {
    // The counter goes up before it is used: bridge1.toml, then bridge2.toml. A test that starts a
    // second bridge thus leaves the first one's file as it was.
    const std::string path = dir_.file("bridge" + std::to_string(++configs_) + ".toml");
    write_file(path, text);
    return path;
  }

  // Runs a program to its end; its exit status.
  static int run(const std::vector<std::string>& args) {
    // Forks, replaces the child with the program found on the PATH, and waits for it with a limit
    // of 30 s.
    return wait_child(fork_child([&] {
                        // An ignored signal stays ignored across exec, so SIGALRM goes back to its
                        // default before the program starts.
                        std::signal(SIGALRM, SIG_DFL);
                        // Standard output and standard error both go to /dev/null, so the tools'
                        // chatter stays out of the test log.
                        const int null = open("/dev/null", O_WRONLY);
                        dup2(null, 1);
                        dup2(null, 2);
                        std::vector<char*> argv;
                        // execvp wants pointers to non-const characters and args is const, hence
                        // the copy. The pointers in argv point into its strings, so copy must not
                        // change once they are taken.
                        std::vector<std::string> copy = args;
                        for (auto& a : copy) argv.push_back(a.data());
                        argv.push_back(nullptr);
                        execvp(argv[0], argv.data());
                        // Reached only when execvp fails, for instance because the tool is not
                        // installed. 127 is what a shell reports for that, and callers that expect
                        // 0 fail on it.
                        return 127;
                      }),
                      30000);
  }

  std::string mosquitto_;
  TempDir dir_;
  int configs_ = 0;
};

double number(const Message& m) {
  return m.json()["value"].number;
}

// This and bad() are handed to wait_for as the condition a message must meet, so that a wait can
// be for a change of quality and not just for the next message.
bool good(const Message& m) {
  return m.json()["quality"].string == "good";
}
bool bad(const Message& m) {
  return m.json()["quality"].string == "bad";
}

// ---- values -----------------------------------------------------------------------------

TEST_F(MqttBridge, PointsPublishTheirWordsInTheirFormat) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  {
    // The words are in the controller before the bridge starts, so its very first reading already
    // has the expected values.
    Controller plc(server.rc_file());
    ASSERT_TRUE(plc.open());
    // Wide values take two words, the high one first. DW2 and DW3 give 1 * 65536 + 2 = 65538, DW4
    // and DW5 give 0xFFFFFFFE, which is -2 signed, and DW6 and DW7 give 0x3FC00000, the float 1.5.
    // DW0 and DW1 hold the same 0xFFFE, read once as 65534 and once as -2. DW13 to DW16 are two
    // floats, 0x40490FDB and 0xC0000000.
    ASSERT_EQ(plc.write('D', 100, 0,
                        {0xFFFE, 0xFFFE, 0x0001, 0x0002, 0xFFFF, 0xFFFE, 0x3FC0, 0x0000, 0x1A2B,
                         0x8001, 1, 2, 3, 0x4049, 0x0FDB, 0xC000, 0x0000}),
              2);
    // Area X is what the configuration calls DX; the case dx reads this word as DX5, DW 20.
    ASSERT_EQ(plc.write('X', 5, 20, {7}), 2);
  }
  Broker broker(mosquitto_);
  ASSERT_TRUE(broker.ready()) << broker.log();
  // Connected before the bridge starts: a message that is not retained reaches only those who are
  // subscribed when it is published.
  Subscriber sub(broker.port(), "t/#");
  ASSERT_TRUE(sub.connected());

  struct Case {
    const char* name;
    const char* table;  // after name
    const char* value;  // the value as the bridge's JSON shows it
  };
  // The values are compared as text, so the notation counts as well: the second float must read
  // -2.0, and hex must be a quoted string. In bits, 0x8001 has bits 15 and 0 set, hence a 1 at
  // either end of the list of 16.
  const Case cases[] = {
      {"u16", "area = \"DB100\"\ndw = 0\nformat = \"u16\"\n", "65534"},
      {"s16", "area = \"DB100\"\ndw = 1\nformat = \"s16\"\n", "-2"},
      {"u32", "area = \"DB100\"\ndw = 2\nformat = \"u32\"\n", "65538"},
      {"s32", "area = \"DB100\"\ndw = 4\nformat = \"s32\"\n", "-2"},
      {"f32", "area = \"DB100\"\ndw = 6\nformat = \"f32\"\n", "1.5"},
      {"hex", "area = \"DB100\"\ndw = 8\nformat = \"hex\"\n", "\"0x1A2B\""},
      {"bits", "area = \"DB100\"\ndw = 9\nformat = \"bits\"\n",
       "[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]"},
      {"list", "area = \"DB100\"\ndw = 10\ncount = 3\n", "[1,2,3]"},
      {"floats", "area = \"DB100\"\ndw = 13\ncount = 2\nformat = \"f32\"\n", "[3.1415927,-2.0]"},
      {"dx", "area = \"DX5\"\ndw = 20\n", "7"},
      {"slow", "area = \"DB100\"\ndw = 0\nraster_ms = 300\n", "65534"},
  };
  std::string points;
  // Every table gets the raster of 100 ms in front. The case slow reads the same word as u16, but
  // only its dw line is followed by a raster_ms of its own, so the replacement below drops the
  // default there and nowhere else.
  for (const Case& c : cases)
    points += "[[point]]\nname = \"" + std::string(c.name) + "\"\nraster_ms = 100\n" + c.table;
  // raster_ms given twice is a TOML error: the slow one names its own.
  points = std::regex_replace(points,
                              std::regex("raster_ms = 100\n(area = \"DB100\"\ndw = 0\n"
                                         "raster_ms = 300)"),
                              "$1");
  Bridge bridge(config(config_text(server.rc_file(), broker.port(), "t", points)));
  // regex_match must cover the whole string: the time is in UTC, marked by Z, with exactly three
  // digits of milliseconds.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const Case& c : cases) {
    // Position 0 takes in messages that have already arrived, so the order in which the points
    // publish does not matter.
    const auto m = sub.wait_for(std::string("t/") + c.name, 0, kWaitMs);
    ASSERT_TRUE(m) << c.name << "\n" << bridge.log();
    const JsonValue v = m->json();
    EXPECT_EQ(v["quality"].string, "good") << c.name << ": " << m->payload;
    EXPECT_TRUE(std::regex_match(v["ts"].string, rfc3339)) << m->payload;
    // The payload's value as the bridge wrote it.
    const std::string text = m->payload;
    // The comma after the value ends it: without it, an expected 7 would also be found in 70.
    EXPECT_NE(text.find(std::string("\"value\":") + c.value + ","), std::string::npos)
        << c.name << ": " << text;
    EXPECT_FALSE(m->retained) << c.name;
  }
  const auto status = sub.wait_for("t/status", 0, kWaitMs);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, "online");
  // The server's status every second: its line state and counters.
  const auto line = sub.wait_for("t/status/line", 0, kWaitMs);
  ASSERT_TRUE(line) << bridge.log();
  EXPECT_EQ(line->json()["state"].string, "running") << line->payload;
  // The counter shows that the points are served by the server's poll reads; the pid below ties
  // the status to the server this test started.
  EXPECT_GT(line->json()["status"]["done"]["poll_reads"].number, 0) << line->payload;
  EXPECT_EQ(line->json()["server_pid"].integer(), server.pid());
}

// Three points with the same raster differ only in on_change and heartbeat_s, so whatever differs
// in their message counts comes from those two keys.
TEST_F(MqttBridge, OnChangePublishesChangesAndHeartbeatsOthersEverySet) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  Broker broker(mosquitto_);
  ASSERT_TRUE(broker.ready());
  Subscriber sub(broker.port(), "t/#");
  ASSERT_TRUE(sub.connected());
  Bridge bridge(config(config_text(server.rc_file(), broker.port(), "t",
                                   "[[point]]\nname = \"beats\"\narea = \"DB100\"\ndw = 0\n"
                                   "raster_ms = 50\non_change = true\nheartbeat_s = 1\n"
                                   "[[point]]\nname = \"every\"\narea = \"DB100\"\ndw = 1\n"
                                   "raster_ms = 50\n"
                                   "[[point]]\nname = \"quiet\"\narea = \"DB100\"\ndw = 2\n"
                                   "raster_ms = 50\non_change = true\nheartbeat_s = 0\n")));
  // The first value of a point goes out even with on_change. Both firsts must be in before the
  // mark is taken, or they would be counted as changes or heartbeats.
  ASSERT_TRUE(sub.wait_for("t/quiet", 0, kWaitMs)) << bridge.log();
  ASSERT_TRUE(sub.wait_for("t/beats", 0, kWaitMs));
  const std::size_t from = sub.mark();
  sleep_ms(2500);
  // 50 data sets: an unchanged value goes out with the heartbeat alone, or
  // not at all without one; the point without on_change with each set.
  const std::size_t beats = sub.count("t/beats", from);
  // A window of 2.5 s holds two or three beats of a 1 s heartbeat, depending on where in the
  // second it begins.
  EXPECT_GE(beats, 2u);
  EXPECT_LE(beats, 3u);
  EXPECT_EQ(sub.count("t/quiet", from), 0u);
  // Half of the 50 sets is enough here, which leaves room for a slow machine.
  EXPECT_GE(sub.count("t/every", from), 25u);

  // A change goes out, once.
  Controller plc(server.rc_file());
  ASSERT_TRUE(plc.open());
  // Marked before the write, so the message cannot arrive ahead of the mark and be missed.
  const std::size_t before = sub.mark();
  ASSERT_EQ(plc.write('D', 100, 2, {42}), 2);
  const auto changed = sub.wait_for("t/quiet", before, kWaitMs);
  ASSERT_TRUE(changed);
  EXPECT_EQ(number(*changed), 42) << changed->payload;
  // Six rasters of 50 ms: a second message for the same change would show up in this time.
  sleep_ms(300);
  EXPECT_EQ(sub.count("t/quiet", before), 1u);
}

// ---- quality ------------------------------------------------------------------------------

TEST_F(MqttBridge, QualityTurnsBadOnceWhileTheServerIsAwayAndGoodAgain) {
  ServerProcess::Options options;
  // The simulated controller is given DB100 alone, so the point on DB200 meets a data block that
  // does not exist.
  options.args = {"--simulate", "--sim-blocks", "D100"};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  {
    Controller plc(server.rc_file());
    ASSERT_EQ(plc.write('D', 100, 0, {1234}), 2);
  }
  Broker broker(mosquitto_);
  ASSERT_TRUE(broker.ready());
  Subscriber sub(broker.port(), "t/#");
  ASSERT_TRUE(sub.connected());
  Bridge bridge(config(config_text(server.rc_file(), broker.port(), "t",
                                   "[[point]]\nname = \"a\"\narea = \"DB100\"\ndw = 0\n"
                                   "raster_ms = 50\n"
                                   "[[point]]\nname = \"missing\"\narea = \"DB200\"\ndw = 0\n"
                                   "raster_ms = 50\n")));
  ASSERT_TRUE(sub.wait_for("t/a", 0, kWaitMs, good)) << bridge.log();

  // A data block the controller lacks: its point is bad with the
  // controller's error, the other stays good.
  const auto missing = sub.wait_for("t/missing", 0, kWaitMs);
  ASSERT_TRUE(missing);
  const JsonValue m = missing->json();
  EXPECT_EQ(m["quality"].string, "bad") << missing->payload;
  EXPECT_EQ(m["stat512"].integer(), 0x14) << missing->payload;
  EXPECT_EQ(m["result"].integer(), -3) << missing->payload;
  EXPECT_NE(m["cause"].string.find("data block does not exist"), std::string::npos);
  // This point never had a reading, so there is no last value to show; point a below keeps its
  // last one when it turns bad.
  EXPECT_TRUE(m["value"].is_null());
  // At a raster of 50 ms the read fails several more times in this pause. The count that follows
  // covers everything since the subscription began.
  sleep_ms(300);
  EXPECT_EQ(sub.count("t/missing"), 1u) << "bad is published once";

  // The value the bad message must still carry: 1234 in the first round, then 0, because the
  // restart brings up a fresh controller.
  double last = 1234;
  // The first round stops the server in an orderly way, the second kills it. The bridge must ride
  // out both and find its way back without a restart of its own.
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "killed" : "stopped");
    const std::size_t from = sub.mark();
    if (hard)
      server.kill_hard();
    else
      ASSERT_EQ(server.stop(), 0);
    const auto down = sub.wait_for("t/a", from, kWaitMs, bad);
    ASSERT_TRUE(down) << bridge.log();
    // The last value is kept.
    EXPECT_EQ(number(*down), last) << down->payload;
    EXPECT_FALSE(down->json()["cause"].string.empty());
    sleep_ms(1500);  // reattach attempts meanwhile publish nothing
    EXPECT_EQ(sub.count("t/a", from), 1u);
    // A new mark, so that a good message from before the outage cannot pass for the recovery.
    const std::size_t restarted = sub.mark();
    ASSERT_TRUE(server.restart());
    const auto up = sub.wait_for("t/a", restarted, kWaitMs, good);
    ASSERT_TRUE(up) << bridge.log();
    // A fresh controller: its words start at 0.
    EXPECT_EQ(number(*up), 0);
    last = 0;
  }
  // Logged once an outage, not at every try.
  const std::string log = bridge.log();
  std::size_t outages = 0;
  for (std::size_t at = log.find("no link to the server"); at != std::string::npos;
       at = log.find("no link to the server", at + 1))
    ++outages;
  // One line for each of the two rounds, although the bridge tried to attach several times in
  // each.
  EXPECT_EQ(outages, 2u) << log;
}

// ---- stopping -----------------------------------------------------------------------------

TEST_F(MqttBridge, LastWillSaysOfflineWhenTheBridgeIsKilled) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  Broker broker(mosquitto_);
  ASSERT_TRUE(broker.ready());
  Subscriber sub(broker.port(), "t/status");
  ASSERT_TRUE(sub.connected());
  Bridge bridge(config(config_text(server.rc_file(), broker.port(), "t",
                                   "[[point]]\nname = \"a\"\narea = \"DB100\"\ndw = 0\n")));
  // The will is part of the MQTT connect, so once the bridge has said online the broker holds its
  // will. Killed any earlier, it might leave nothing behind.
  ASSERT_TRUE(
      sub.wait_for("t/status", 0, kWaitMs, [](const Message& m) { return m.payload == "online"; }));
  const std::size_t from = sub.mark();
  // A killed process can publish nothing more, so the offline that follows must come from the
  // broker.
  bridge.kill_hard();
  const auto will = sub.wait_for("t/status", from, kWaitMs);
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload, "offline");
  // Retained: a subscriber that comes later learns it too.
  Subscriber late(broker.port(), "t/status");
  const auto kept = late.wait_for("t/status", 0, kWaitMs);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, "offline");
  // To a subscription that already exists the broker passes messages on with the retain flag
  // cleared; it sets the flag on a stored message sent to a new one. Only a late subscriber can
  // tell that the message was kept.
  EXPECT_TRUE(kept->retained);
}

TEST_F(MqttBridge, SigtermPublishesOfflineAndFreesTheJobBlocks) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  Broker broker(mosquitto_);
  ASSERT_TRUE(broker.ready());
  Subscriber sub(broker.port(), "t/#");
  ASSERT_TRUE(sub.connected());
  Bridge bridge(config(config_text(server.rc_file(), broker.port(), "t",
                                   "[[point]]\nname = \"a\"\narea = \"DB100\"\ndw = 0\n"
                                   "raster_ms = 50\n[[point]]\nname = \"b\"\narea = \"DB101\"\n"
                                   "dw = 0\nwritable = true\nmin = 0\nmax = 9\n")));
  ASSERT_TRUE(sub.wait_for("t/a", 0, kWaitMs, good)) << bridge.log();
  // Taken while the bridge runs, because the blocks of this process are counted again after it has
  // ended.
  const pid_t pid = bridge.pid();
  // ftok makes the key from the file's identity and the letter, so the key file must exist and
  // must not be replaced while the server runs.
  const key_t key = ftok(server.key_path().c_str(), 'A');
  // Takes a new snapshot at each call and counts the blocks whose owner is the given process; the
  // comparison adds 1 for a match and 0 otherwise.
  auto blocks_of = [&](pid_t owner) {
    rk512::tool::Snapshot s;
    std::string error;
    rk512::tool::take_snapshot(key, &s, &error);
    int n = 0;
    for (const auto& b : s.blocks) n += b.owner_pid == owner;
    return n;
  };
  EXPECT_EQ(blocks_of(pid), 3);  // two polls and the job for writes
  const std::size_t from = sub.mark();
  // An exit status of 0 means that the bridge handled the signal and ended by itself; a process
  // that dies of SIGTERM has no exit status.
  EXPECT_EQ(bridge.stop(), 0);
  const auto offline = sub.wait_for("t/status", from, 1000);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->payload, "offline");
  EXPECT_EQ(blocks_of(pid), 0) << "released, not left for the server to reclaim";
}

// ---- writes -------------------------------------------------------------------------------

TEST_F(MqttBridge, SetMessagesWriteCheckedValuesAndAnswer) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  Broker broker(mosquitto_);
  ASSERT_TRUE(broker.ready());
  Subscriber sub(broker.port(), "t/#");
  ASSERT_TRUE(sub.connected());
  Bridge bridge(config(config_text(
      server.rc_file(), broker.port(), "t",
      "[[point]]\nname = \"level\"\narea = \"DB100\"\ndw = 3\nformat = \"s16\"\n"
      "writable = true\nmin = -100\nmax = 100\nraster_ms = 50\n"
      "[[point]]\nname = \"pair\"\narea = \"DB100\"\ndw = 10\ncount = 2\nformat = \"u32\"\n"
      "writable = true\nmin = 0\nmax = 100000\n"
      "[[point]]\nname = \"ro\"\narea = \"DB100\"\ndw = 20\n")));
  ASSERT_TRUE(sub.wait_for("t/level", 0, kWaitMs, good)) << bridge.log();
  Controller plc(server.rc_file());
  ASSERT_TRUE(plc.open());

  // For an accepted set the words are compared; for a refused one the cause is searched for its
  // text and the words must be as before.
  struct Case {
    const char* point;
    const char* payload;
    bool ok;
    const char* cause;
    std::vector<std::uint16_t> words;  // the controller's afterwards (ok)
  };
  // A payload may be the bare value or an object with a value key. -42 is stored as 65536 - 42 =
  // 65494, or 0xFFD6. 70000 does not fit one word and becomes 1 and 4464, as 65536 + 4464 = 70000.
  // 101 is just past the maximum. The last accepted set for level is 17, which the checks after
  // the loop rely on.
  const Case cases[] = {
      {"level", "-42", true, "", {0xFFD6}},
      {"level", "{\"value\": 17}", true, "", {17}},
      {"level", "101", false, "outside -100 to 100", {}},
      {"level", "\"high\"", false, "is not a number", {}},
      {"level", "1.5", false, "is not an integer", {}},
      {"level", "[1,2]", false, "takes 1 value, the payload has 2", {}},
      {"pair", "[70000, 5]", true, "", {1, 4464, 0, 5}},
      {"pair", "[1]", false, "takes 2 values, the payload has 1", {}},
      {"pair", "9", false, "takes a list of 2 values", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.payload);
    // The words under the point: one at DW3 for level, four from DW10 for pair, whose two u32
    // values take two words each.
    const std::vector<std::uint16_t> before =
        plc.fetch('D', 100, std::string(c.point) == "level" ? 3 : 10,
                  std::string(c.point) == "level" ? 1 : 4);
    // The cases share a result topic, so without a new mark the answer to the previous case would
    // be taken for this one.
    const std::size_t from = sub.mark();
    sub.publish(std::string("t/") + c.point + "/set", c.payload);
    const auto result = sub.wait_for(std::string("t/") + c.point + "/set/result", from, kWaitMs);
    ASSERT_TRUE(result) << bridge.log();
    const JsonValue r = result->json();
    EXPECT_EQ(r["ok"].boolean, c.ok) << result->payload;
    // Fetched only after the answer is in, when an accepted value has already been written.
    const std::vector<std::uint16_t> after =
        plc.fetch('D', 100, std::string(c.point) == "level" ? 3 : 10,
                  std::string(c.point) == "level" ? 1 : 4);
    if (c.ok) {
      EXPECT_EQ(after, c.words);
    } else {
      EXPECT_NE(r["cause"].string.find(c.cause), std::string::npos) << result->payload;
      EXPECT_EQ(after, before) << "a refused set writes nothing";
    }
  }
  // The value read back shows the last write.
  EXPECT_TRUE(
      sub.wait_for("t/level", 0, kWaitMs, [](const Message& m) { return number(m) == 17; }));

  // Not writable: no answer, nothing written, one line in the log for all.
  const std::size_t from = sub.mark();
  // Two messages, so that the log can be checked for one line and not one for each.
  sub.publish("t/ro/set", "5");
  sub.publish("t/ro/set", "6");
  EXPECT_TRUE(bridge.log_shows("point ro is not writable"));
  sleep_ms(300);
  EXPECT_EQ(sub.count("t/ro/set/result", from), 0u);
  // The simulated controller's words start at 0; either set would have left a 5 or a 6 here.
  EXPECT_EQ(plc.fetch('D', 100, 20, 1), std::vector<std::uint16_t>{0});
  const std::string log = bridge.log();
  // The first and the last place where the text is found are the same, so it is there once.
  EXPECT_EQ(log.find("point ro is not writable"), log.rfind("point ro is not writable")) << log;

  // A retained set, kept by the broker, reaches the bridge again at every
  // connection: it is never written.
  const std::size_t retained_from = sub.mark();
  // 98 lies within the point's limits of -100 to 100, so being retained is the only ground for not
  // writing it. The prefix u keeps it from the first bridge, which is still running under t.
  sub.publish("u/level/set", "98", 1, true);
  sleep_ms(200);  // kept by the broker before the bridge subscribes
  Bridge second(
      config(config_text(server.rc_file(), broker.port(), "u",
                         "[[point]]\nname = \"level\"\narea = \"DB100\"\ndw = 3\nformat = \"s16\"\n"
                         "writable = true\nmin = -100\nmax = 100\n")));
  EXPECT_TRUE(second.log_shows("point level: retained set messages are ignored")) << second.log();
  sleep_ms(300);
  EXPECT_EQ(sub.count("u/level/set/result", retained_from), 0u);
  // 17 is still the last value accepted in the table above; a retained set that got through would
  // show as 98.
  EXPECT_EQ(plc.fetch('D', 100, 3, 1), std::vector<std::uint16_t>{17});
  sub.publish("u/level/set", "", 1, true);  // the broker forgets it
}

// More jobs than a connection record holds take the next record.
TEST_F(MqttBridge, ElevenJobsSpreadOverTwoRecords) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  {
    // Each data block gets its own number as its first word, so a value that ends up at the wrong
    // point is noticed below.
    Controller plc(server.rc_file());
    for (int block = 0; block < 11; ++block)
      ASSERT_EQ(plc.write('D', 100 + block, 0, {static_cast<std::uint16_t>(block)}), 2);
  }
  Broker broker(mosquitto_);
  ASSERT_TRUE(broker.ready());
  Subscriber sub(broker.port(), "t/#");
  ASSERT_TRUE(sub.connected());
  std::string points;
  for (int block = 0; block < 11; ++block)
    points += "[[point]]\nname = \"b" + std::to_string(block) + "\"\narea = \"DB" +
              std::to_string(100 + block) + "\"\ndw = 0\nraster_ms = 100\n";
  Bridge bridge(config(config_text(server.rc_file(), broker.port(), "t", points)));
  for (int block = 0; block < 11; ++block) {
    const auto m = sub.wait_for("t/b" + std::to_string(block), 0, kWaitMs, good);
    ASSERT_TRUE(m) << block << "\n" << bridge.log();
    // The points are spread over both records, so a reading assigned across them would show
    // another block's number.
    EXPECT_EQ(number(*m), block);
  }
}

// ---- the broker's side --------------------------------------------------------------------

TEST_F(MqttBridge, PasswordFileLetsItInAndAWrongPasswordDoesNot) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  const std::string passwords = dir_.file("passwd");
  // -c creates the file and -b takes the password from the command line, so the tool does not stop
  // to ask for it.
  ASSERT_EQ(run({"mosquitto_passwd", "-c", "-b", passwords, "bridge", "right-one"}), 0);
  chmod(passwords.c_str(), 0600);
  // With anonymous access off, the test's own subscriber has to log in as well, hence its options
  // below.
  Broker broker(mosquitto_, "allow_anonymous false\npassword_file " + passwords + "\n");
  ASSERT_TRUE(broker.ready()) << broker.log();
  Subscriber::Options login;
  login.username = "bridge";
  login.password = "right-one";
  Subscriber sub(broker.port(), "t/#", login);
  ASSERT_TRUE(sub.connected()) << broker.log();

  const std::string points = "[[point]]\nname = \"a\"\narea = \"DB100\"\ndw = 0\n";
  const std::string secret = dir_.file("secret");
  // The file ends in a newline as an editor would leave it. The login works only if the bridge
  // does not count it as part of the password.
  write_file(secret, "right-one\n");
  const std::string wrong = dir_.file("wrong");
  write_file(wrong, "wrong-one\n");
  {
    // The block ends this bridge before the next one starts; otherwise its messages on t/a would
    // be counted against the refused one.
    Bridge bridge(
        config(config_text(server.rc_file(), broker.port(), "t", points,
                           "username = \"bridge\"\npassword_file = \"" + secret + "\"\n")));
    ASSERT_TRUE(sub.wait_for("t/a", 0, kWaitMs, good)) << bridge.log();
    EXPECT_EQ(bridge.log().find("right-one"), std::string::npos) << "the password is never logged";
  }
  const std::size_t from = sub.mark();
  Bridge refused(config(config_text(server.rc_file(), broker.port(), "t", points,
                                    "username = \"bridge\"\npassword_file = \"" + wrong + "\"\n")));
  // Waiting for the log line makes sure that a login was really tried; silence alone could also
  // mean that the bridge had not got that far.
  EXPECT_TRUE(refused.log_shows("refused")) << refused.log();
  sleep_ms(500);
  EXPECT_EQ(sub.count("t/a", from), 0u);
  EXPECT_EQ(refused.log().find("wrong-one"), std::string::npos);
}

// A CA of the test's own signs the broker's certificate.
TEST_F(MqttBridge, TlsWithTheTestCaAndNotWithAnother) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  const std::string d = dir_.path() + "/";
  // The names the broker's certificate is valid for. The bridge is told to connect to localhost,
  // which must be among them for the host name check to pass.
  write_file(d + "san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // Two self-signed authorities made in the same way; ca signs the broker's certificate and other
  // signs nothing. -nodes leaves the keys unencrypted, so nothing asks for a passphrase.
  for (const std::string ca : {"ca", "other"})
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + ca + ".key", "-out",
                   d + ca + ".crt", "-days", "2", "-subj", "/CN=rk512 test " + ca}),
              0);
  ASSERT_EQ(
      run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", d + "broker.key", "-out", d + "broker.csr", "-subj", "/CN=localhost"}),
      0);
  // The request carries no alternative names; they come into the certificate from the extension
  // file at signing.
  ASSERT_EQ(run({"openssl", "x509", "-req", "-in", d + "broker.csr", "-CA", d + "ca.crt", "-CAkey",
                 d + "ca.key", "-CAcreateserial", "-out", d + "broker.crt", "-days", "2",
                 "-extfile", d + "san.cnf"}),
            0);
  const int tls_port = free_port();
  Broker broker(mosquitto_, "allow_anonymous true\nlistener " + std::to_string(tls_port) +
                                " 127.0.0.1\ncafile " + d + "ca.crt\ncertfile " + d +
                                "broker.crt\nkeyfile " + d + "broker.key\n");
  ASSERT_TRUE(broker.ready()) << broker.log();
  // The TLS listener has a port of its own, so it is waited for separately before a bridge is sent
  // there.
  ASSERT_TRUE(port_accepts(tls_port, 5000)) << broker.log();
  Subscriber sub(broker.port(), "t/#");  // on the plain listener
  ASSERT_TRUE(sub.connected());
  const std::string points = "[[point]]\nname = \"a\"\narea = \"DB100\"\ndw = 0\n";
  // Points the bridge at the TLS port and names the authority it is to trust. The host becomes
  // localhost, so the certificate is checked against a name and not an address.
  auto tls_config = [&](const std::string& ca) {
    std::string text =
        config_text(server.rc_file(), tls_port, "t", points, "ca_file = \"" + d + ca + ".crt\"\n");
    return std::regex_replace(text, std::regex("host = \"127.0.0.1\""), "host = \"localhost\"");
  };
  {
    Bridge bridge(config(tls_config("ca")));
    ASSERT_TRUE(sub.wait_for("t/a", 0, kWaitMs, good)) << bridge.log() << broker.log();
    EXPECT_TRUE(bridge.log_shows("(TLS)"));
  }
  const std::size_t from = sub.mark();
  Bridge wrong(config(tls_config("other")));
  // The log must name the broker and its port first, which shows that the bridge got as far as
  // dealing with it. Only then does the lack of messages mean anything.
  ASSERT_TRUE(wrong.log_shows("broker localhost:" + std::to_string(tls_port))) << wrong.log();
  sleep_ms(500);
  EXPECT_EQ(sub.count("t/a", from), 0u) << wrong.log();
}

TEST_F(MqttBridge, BrokerRestartMidRunIsRidOut) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  Broker broker(mosquitto_);
  ASSERT_TRUE(broker.ready());
  Subscriber sub(broker.port(), "t/#");
  ASSERT_TRUE(sub.connected());
  // With on_change and no heartbeat an unchanged value is not sent again by itself, so a message
  // for it after the restart can only come from the new connection.
  Bridge bridge(config(config_text(server.rc_file(), broker.port(), "t",
                                   "[[point]]\nname = \"a\"\narea = \"DB100\"\ndw = 0\n"
                                   "raster_ms = 100\non_change = true\nretain = true\n"
                                   "heartbeat_s = 0\n")));
  ASSERT_TRUE(sub.wait_for("t/a", 0, kWaitMs, good)) << bridge.log();
  broker.stop();
  ASSERT_TRUE(bridge.log_shows("reconnecting with a backoff")) << bridge.log();
  sleep_ms(1500);  // several attempts fail meanwhile
  // Marked while the broker is down, so whatever follows was published to the restarted one.
  const std::size_t from = sub.mark();
  ASSERT_TRUE(broker.restart());
  // The broker kept nothing: the bridge says online again and publishes
  // its unchanged point afresh, retained.
  const auto online = sub.wait_for("t/status", from, kWaitMs);
  ASSERT_TRUE(online) << bridge.log();
  EXPECT_EQ(online->payload, "online");
  ASSERT_TRUE(sub.wait_for("t/a", from, kWaitMs, good)) << bridge.log();
  Subscriber late(broker.port(), "t/a");
  const auto kept = late.wait_for("t/a", 0, kWaitMs);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
  const std::string log = bridge.log();
  EXPECT_EQ(log.find("reconnecting with a backoff"), log.rfind("reconnecting with a backoff"))
      << "one line an outage:\n"
      << log;
}

// ---- the controller's SENDs ----------------------------------------------------------------

// The simulated controller SENDs a data set to the server's host block every
// 20 ms, with a coordination flag: word 0 its sequence number, from 1.
class FlagStream {
 public:
  // The simulator's option and point() must agree: DB200 from DW0, 4 words, flag 10.3; the 20 is
  // the period in ms. The server gets DB200 as a host block and the simulator's link as its port.
  // If the simulator does not come up, no server is started and server_ stays empty.
  FlagStream() : plc_({"--host-send", "DB200:DW0:4:20:10.3"}) {
    if (!plc_.ready()) return;
    ServerProcess::Options options;
    options.args = {"--host-blocks", "D200"};
    options.rc_extra = "PORT " + plc_.link() + "\nCLIENTDEBUG 0\n";
    server_.emplace(options);
  }
  bool ready() const { return plc_.ready() && server_ && server_->ready(); }
  std::string why() const { return plc_.log() + (server_ ? server_->log() : ""); }
  // Valid only once ready() has returned true, since it reads server_ without checking that there
  // is one.
  const std::string& rc_file() const { return server_->rc_file(); }
  static std::string point() {
    return "[[point]]\nname = \"rec\"\narea = \"DB200\"\ndw = 0\ncount = 4\nflag = \"10.3\"\n";
  }

 private:
  // Declared before server_, so the simulator is running before the server opens its link, and it
  // is destroyed after the server.
  PlcsimProcess plc_;
  std::optional<ServerProcess> server_;
};

// The sequence numbers at the subscriber, in their order.
std::vector<long> sequence(const Subscriber& sub, const std::string& topic) {
  // Messages that are not good are passed over, as they carry no new data set. A good one whose
  // value is no list counts as -1, which no check for consecutive numbers accepts.
  std::vector<long> seen;
  for (const Message& m : sub.on(topic)) {
    const JsonValue v = m.json();
    if (v["quality"].string != "good") continue;
    seen.push_back(v["value"].value.is_array() ? v["value"].value[0].get<long>() : -1);
  }
  return seen;
}

// Waits until n data sets are in; then each one once, in the controller's order.
void expect_consecutive(const Subscriber& sub, const std::string& topic, std::size_t n,
                        const std::string& log) {
  // Looks again every 50 ms, for up to 32 s. At 20 ms a SEND, 40 data sets take at least about 0.8
  // s.
  for (int waited = 0; waited < 4 * kWaitMs && sequence(sub, topic).size() < n; waited += 50)
    sleep_ms(50);
  // Read once more after the wait, so there may be more than n by now; all of them are checked. An
  // ASSERT here leaves only this function, not the test that called it.
  const std::vector<long> seen = sequence(sub, topic);
  ASSERT_GE(seen.size(), n) << log;
  // A gap, a repeat or a swap all fail at the first place that is off: with 1, 2, 4 it is k = 2,
  // where 3 is expected.
  for (std::size_t k = 0; k < seen.size(); ++k)
    ASSERT_EQ(seen[k], static_cast<long>(k + 1))
        << "data set " << k << " of " << seen.size() << "\n"
        << log;
}

TEST_F(MqttBridge, EachSendOfTheControllerIsPublishedOnceInItsOrder) {
  RK512_SKIP_WITHOUT_PTYS();
  Broker broker(mosquitto_);
  ASSERT_TRUE(broker.ready());
  Subscriber sub(broker.port(), "t/#");
  ASSERT_TRUE(sub.connected());
  // The controller may send before the bridge is there, yet the numbers are expected from 1, so
  // the first SEND must still be waiting when the bridge attaches.
  FlagStream stream;
  ASSERT_TRUE(stream.ready()) << stream.why();
  Bridge bridge(config(config_text(stream.rc_file(), broker.port(), "t", FlagStream::point())));
  expect_consecutive(sub, "t/rec", 40, bridge.log());
  for (const Message& m : sub.on("t/rec")) EXPECT_FALSE(m.retained);
}

// The broker away for a second mid-stream: the controller's SENDs wait on
// the flag meanwhile, and every one arrives. The subscriber's session, kept
// in the broker's persistence, gets what was published before it was back.
TEST_F(MqttBridge, ABrokerAwayMidStreamLosesNoSend) {
  RK512_SKIP_WITHOUT_PTYS();
  // The persistence file is in the temp dir, where the broker finds its sessions again after the
  // restart.
  Broker broker(mosquitto_, "allow_anonymous true\npersistence true\npersistence_location " +
                                dir_.file("") + "\n");
  ASSERT_TRUE(broker.ready()) << broker.log();
  Subscriber::Options keep;
  // The broker knows a session by its client id; without a fixed one the subscriber could not come
  // back to the messages held for it.
  keep.client_id = "flag-test";
  Subscriber sub(broker.port(), "t/rec", keep);
  ASSERT_TRUE(sub.connected());
  FlagStream stream;
  ASSERT_TRUE(stream.ready()) << stream.why();
  Bridge bridge(config(config_text(stream.rc_file(), broker.port(), "t", FlagStream::point())));
  // Waits for data set 20, so that the stop falls in the middle of a running stream.
  ASSERT_TRUE(sub.wait_for("t/rec", 0, kWaitMs, [](const Message& m) {
    return m.json()["value"].value[0] == 20;
  })) << bridge.log();
  broker.stop();
  sleep_ms(1000);
  ASSERT_TRUE(broker.restart()) << broker.log();
  // Counted after the restart, so the 40 further data sets waited for are ones that came in with
  // the broker back.
  const std::size_t reached = sequence(sub, "t/rec").size();
  for (int waited = 0; waited < 4 * kWaitMs && sequence(sub, "t/rec").size() < reached + 40;
       waited += 50)
    sleep_ms(50);
  // QoS 1 is at least once: a message whose acknowledgement the stop cut
  // off comes again, right after itself. Nothing may be missing.
  std::vector<long> seen = sequence(sub, "t/rec");
  const std::size_t all = seen.size();
  // std::unique drops only neighbours that are equal: 20, 21, 21, 22 becomes 20, 21, 22. A repeat
  // that came later, out of its place, would stay and fail the check below.
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_LE(all - seen.size(), 2u);
  // Ten fewer than were waited for, which leaves room for the repeats just removed.
  ASSERT_GE(seen.size(), reached + 30) << bridge.log();
  for (std::size_t k = 0; k < seen.size(); ++k)
    ASSERT_EQ(seen[k], static_cast<long>(k + 1)) << "data set " << k << "\n" << bridge.log();
}

// ---- refused at start ---------------------------------------------------------------------

TEST_F(MqttBridge, AWrongConfigurationIsRefusedBeforeAnythingIsPublished) {
  Broker broker(mosquitto_);
  ASSERT_TRUE(broker.ready());
  // The wildcard takes in every topic except those that begin with $, so the broker's own $SYS
  // messages cannot upset the count of 0 at the end.
  Subscriber sub(broker.port(), "#");
  ASSERT_TRUE(sub.connected());
  struct Case {
    const char* what;
    std::string points;
    const char* expected;
  };
  const Case cases[] = {
      {"bad key", "[[point]]\nname = \"a\"\narea = \"DB100\"\ndw = 0\nformat = \"u64\"\n",
       ":14: [[point]] #1 format: \"u64\" is none of"},
      {"writable flag point",
       "[[point]]\nname = \"a\"\narea = \"DB200\"\ndw = 0\nflag = \"10.2\"\nwritable = true\n"
       "min = 0\nmax = 9\n",
       ":15: [[point]] #1 writable: a point with a flag carries the controller's SENDs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rc file does not exist, and no server is running. The error must still be about the
    // configuration, which shows that it is checked first.
    const std::string file = config(config_text("/nonexistent.rc", broker.port(), "t", c.points));
    Bridge bridge(file);
    EXPECT_EQ(bridge.wait_exit(5000), 2);
    EXPECT_NE(bridge.log().find(file + c.expected), std::string::npos) << bridge.log();
  }
  sleep_ms(200);
  // The mark is the number of messages received so far, so 0 also rules out a status message from
  // either bridge.
  EXPECT_EQ(sub.mark(), 0u) << "published: " << sub.on("t/status").size();
}

}  // namespace
