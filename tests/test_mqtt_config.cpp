// rk512_mqtt's configuration, values and plan, without broker or server:
// the example file loads, every refusal names file, line and key, set
// payloads are checked against format, count and bounds, reads merge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker.h"
#include "config.h"
#include "test_support.h"
#include "values.h"

#ifndef RK512_SOURCE_DIR
#error "RK512_SOURCE_DIR must be defined by the build"
#endif

namespace {

using namespace rk512::mqtt;

const char kLink[] = "[link]\nrc = \"/tmp/x.rc\"\n";
const char kOnePoint[] = "[[point]]\nname = \"p\"\narea = \"DB100\"\ndw = 0\n";

// "c.toml" is a label for the messages, not a file on disk; the text itself is handed over. The
// expected refusals start with this label.
std::optional<Config> parse(const std::string& text, std::vector<std::string>* errors) {
  return parse_config(text, "c.toml", errors);
}

// Puts the messages into one text, a line each, so that one find covers them whatever their order,
// and a failed check can print them together. An empty list gives an empty text.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Tied to the example file's content and order: points are picked by index, so inserting, removing
// or moving one in the example means adjusting the numbers here.
TEST(MqttConfig, ExampleFileLoadsWithItsPointsAndJobs) {
  std::vector<std::string> errors;
  const std::string path = std::string(RK512_SOURCE_DIR) + "/etc/rk512_mqtt.toml.example";
  const auto config = load_config(path, &errors);
  ASSERT_TRUE(config) << joined(errors);
  EXPECT_EQ(config->link.rc_file, "/etc/rk512/ttyS0.rc");
  EXPECT_EQ(config->broker.prefix, "plant/press1");
  // ASSERT and not EXPECT, because indexes 3, 5 and 6 are read next; with a shorter list those
  // reads would run past its end.
  ASSERT_EQ(config->points.size(), 7u);
  EXPECT_EQ(config->points[3].format, Format::kF32);
  EXPECT_TRUE(config->points[5].writable);
  EXPECT_EQ(config->points[6].area(), "DX5");
  // Seven points end up in three read groups. A point added to the example can change this number
  // too, depending on its block, raster and distance from its neighbours.
  EXPECT_EQ(plan_reads(config->points).size(), 3u);
}

// Uses line instead of rc, and both the path of the rc-file and the topic prefix are expected to
// be derived from it: "ttyS1" gives /etc/rk512/ttyS1.rc and rk512/ttyS1.
TEST(MqttConfig, DefaultsOfAMinimalFile) {
  std::vector<std::string> errors;
  const auto config = parse("[link]\nline = \"ttyS1\"\n" + std::string(kOnePoint), &errors);
  ASSERT_TRUE(config) << joined(errors);
  EXPECT_EQ(config->link.rc_file, "/etc/rk512/ttyS1.rc");
  EXPECT_EQ(config->broker.prefix, "rk512/ttyS1");
  EXPECT_EQ(config->broker.port, 1883);
  EXPECT_EQ(config->broker.qos, 0);
  const Point& p = config->points[0];
  EXPECT_EQ(p.format, Format::kU16);
  EXPECT_EQ(p.count, 1);
  EXPECT_EQ(p.raster_ms, 1000);
  EXPECT_FALSE(p.on_change);
  EXPECT_FALSE(p.writable);
}

// Each wrong file is refused with the file, the line and the key.
TEST(MqttConfig, RefusalsNameFileLineAndKey) {
  // expected is a piece of a message, looked up with find. A row may therefore stop after the key,
  // as "[broker] qos:" does, and leave the wording after it open.
  struct Case {
    const char* what;
    std::string text;
    const char* expected;
  };
  // Copies as std::string, since the rows join pieces with +, which two character arrays do not
  // support.
  const std::string link = kLink;
  const std::string point = kOnePoint;
  const Case cases[] = {
      {"no link", point, "c.toml:1: [link]: missing"},
      {"rc and line", "[link]\nrc = \"a\"\nline = \"b\"\n" + point, "c.toml:3: [link] line:"},
      {"unknown link key", link + "speed = 3\n" + point, "c.toml:3: [link] speed: unknown key"},
      {"server number", link + "server = 10\n" + point,
       "c.toml:3: [link] server: 10 is outside 0 to 9"},
      {"unknown section", link + "[mqtt]\nx = 1\n" + point, "c.toml:3: mqtt: unknown section"},
      {"no point", link, "[[point]]: none"},
      {"port range", link + "[broker]\nport = 70000\n" + point,
       "c.toml:4: [broker] port: 70000 is outside 1 to 65535"},
      {"port type", link + "[broker]\nport = \"1883\"\n" + point,
       "c.toml:4: [broker] port: must be an integer"},
      {"qos", link + "[broker]\nqos = 3\n" + point, "c.toml:4: [broker] qos:"},
      {"prefix wildcard", link + "[broker]\nprefix = \"a/+/b\"\n" + point,
       "c.toml:4: [broker] prefix:"},
      {"prefix slash", link + "[broker]\nprefix = \"a/\"\n" + point, "c.toml:4: [broker] prefix:"},
      {"password in file", link + "[broker]\nusername = \"u\"\npassword = \"secret\"\n" + point,
       "c.toml:5: [broker] password: the password is never kept"},
      {"password file unreadable",
       link + "[broker]\nusername = \"u\"\npassword_file = \"/nonexistent/pw\"\n" + point,
       "c.toml:5: [broker] password_file: cannot read /nonexistent/pw"},
      {"password file without user", link + "[broker]\npassword_file = \"/etc/hostname\"\n" + point,
       "c.toml:4: [broker] password_file: needs a username"},
      {"cert without key",
       link + "[broker]\nca_file = \"/etc/hostname\"\ncert_file = \"/etc/hostname\"\n" + point,
       "c.toml:5: [broker] cert_file: give cert_file and key_file together"},
      {"ca unreadable", link + "[broker]\nca_file = \"/nonexistent/ca.pem\"\n" + point,
       "c.toml:4: [broker] ca_file: cannot read"},
      {"point without name", link + "[[point]]\narea = \"DB100\"\ndw = 0\n",
       "c.toml:3: [[point]] #1 name: missing"},
      {"name with slash", link + "[[point]]\nname = \"a/b\"\narea = \"DB100\"\ndw = 0\n",
       "c.toml:4: [[point]] #1 name:"},
      {"name status", link + "[[point]]\nname = \"status\"\narea = \"DB100\"\ndw = 0\n",
       "c.toml:4: [[point]] #1 name: \"status\" is the bridge's own topic"},
      {"name twice", link + point + point, "c.toml:7: [[point]] #2 name: \"p\" is taken"},
      {"area", link + "[[point]]\nname = \"p\"\narea = \"MB10\"\ndw = 0\n",
       "c.toml:5: [[point]] #1 area: \"MB10\" is no data block"},
      {"area number", link + "[[point]]\nname = \"p\"\narea = \"DB1\"\ndw = 0\n",
       "c.toml:5: [[point]] #1 area:"},
      {"dw", link + "[[point]]\nname = \"p\"\narea = \"DB100\"\ndw = 256\n",
       "c.toml:6: [[point]] #1 dw: 256 is outside 0 to 255"},
      {"past the block", link + point + "count = 1025\nformat = \"u32\"\n",
       "c.toml:7: [[point]] #1 count: 1025 values of u32 from word 0 pass the end"},
      {"format", link + point + "format = \"u8\"\n",
       "c.toml:7: [[point]] #1 format: \"u8\" is none of"},
      {"raster", link + point + "raster_ms = 5\n",
       "c.toml:7: [[point]] #1 raster_ms: 5 is outside"},
      {"on_change type", link + point + "on_change = 1\n",
       "c.toml:7: [[point]] #1 on_change: must be true or false"},
      {"writable without bounds", link + point + "writable = true\n",
       "[[point]] #1 min: a writable point needs min and max"},
      {"bound outside format", link + point + "writable = true\nmin = -1\nmax = 10\n",
       "c.toml:8: [[point]] #1 min: -1 is outside the range of u16"},
      {"min above max", link + point + "writable = true\nmin = 10\nmax = 5\n",
       "c.toml:9: [[point]] #1 max: is below min"},
      {"bounds not writable", link + point + "max = 5\n",
       "c.toml:7: [[point]] #1 max: bounds a set; the point is not writable"},
      {"unknown point key", link + point + "colour = \"red\"\n",
       "c.toml:7: [[point]] #1 colour: unknown key"},
      {"flag syntax", link + point + "flag = \"12\"\n",
       "c.toml:7: [[point]] #1 flag: \"12\" is no BYTE.BIT"},
      {"flag byte 255", link + point + "flag = \"255.0\"\n",
       "c.toml:7: [[point]] #1 flag: byte 255 means no flag"},
      {"writable flag point", link + point + "flag = \"12.3\"\nwritable = true\nmin = 0\nmax = 9\n",
       "c.toml:8: [[point]] #1 writable: a point with a flag carries the controller's SENDs"},
      {"no toml", link + "[[point]\n", "c.toml:3: "},
  };
  // The checks are EXPECTs, so a failing row does not hide the rows after it; what names the row
  // in the output.
  for (const Case& c : cases) {
    // A fresh list for each row, so that a message left by an earlier row cannot satisfy a later
    // one.
    std::vector<std::string> errors;
    EXPECT_FALSE(parse(c.text, &errors)) << c.what;
    // Finds the piece anywhere in the joined messages, so further messages beside it do not fail
    // the row. The exact number of messages is checked in EveryFaultOfAFileIsNamed.
    EXPECT_NE(joined(errors).find(c.expected), std::string::npos)
        << c.what << ": expected \"" << c.expected << "\" in:\n"
        << joined(errors);
  }
}

// Three faults in two sections: port 0 lies below 1, qos 9 is refused, and raster_ms 1 is too
// small. Parsing has to go on after a fault for all three to be reported.
TEST(MqttConfig, EveryFaultOfAFileIsNamed) {
  std::vector<std::string> errors;
  parse(std::string(kLink) + "[broker]\nport = 0\nqos = 9\n" + kOnePoint + "raster_ms = 1\n",
        &errors);
  // An exact count: it fails when parsing stops early, and also when one fault is reported twice.
  EXPECT_EQ(errors.size(), 3u) << joined(errors);
}

// Parses twice with the same path and different content. "s3cret\n" must come out as "s3cret",
// without its line end; a file with nothing but a line end leaves no password and is refused.
TEST(MqttConfig, PasswordComesFromItsFileAndNotFromTheText) {
  rk512::test::TempDir dir;
  const std::string pw = dir.file("pw");
  rk512::test::write_file(pw, "s3cret\n");
  std::vector<std::string> errors;
  const auto config = parse(std::string(kLink) + "[broker]\nusername = \"u\"\npassword_file = \"" +
                                pw + "\"\n" + kOnePoint,
                            &errors);
  ASSERT_TRUE(config) << joined(errors);
  EXPECT_EQ(config->broker.password, "s3cret");
  rk512::test::write_file(pw, "\n");
  // Emptied so that the message found below can only come from the second parse.
  errors.clear();
  EXPECT_FALSE(parse(std::string(kLink) + "[broker]\nusername = \"u\"\npassword_file = \"" + pw +
                         "\"\n" + kOnePoint,
                     &errors));
  EXPECT_NE(joined(errors).find("holds no password"), std::string::npos) << joined(errors);
}

// ---- values ------------------------------------------------------------------------

Point point(Format format, int count = 1, double min = 0, double max = 0) {
  Point p;
  p.name = "p";
  p.dbnr = 100;
  p.format = format;
  p.count = count;
  // Writable and with bounds, as the set payloads need it. The decode rows leave min and max at 0
  // and still expect values such as 65534, so the bounds have no part in decoding.
  p.writable = true;
  p.min = min;
  p.max = max;
  return p;
}

// Two-word formats have the high word first: 0x0001, 0x0002 is 1 * 65536 + 2 = 65538. A count of 1
// gives a bare value and a larger count a list, except for kBits, where one word already gives a
// list of 16.
TEST(MqttValues, WordsDecodeByFormat) {
  struct Case {
    Point p;
    // decode gets a bare pointer without a length, so a row must supply as many words as its point
    // covers: kS32 with count 2 needs four.
    std::vector<std::uint16_t> words;
    const char* json;
  };
  // 0x3F8CCCCD is the float nearest to 1.1 and must print as 1.1, not with the digits a double
  // would add. NaN has no form in JSON and becomes null. 0x80000000 as kS32 is the lowest value,
  // -2147483648.
  const Case cases[] = {
      {point(Format::kU16), {0xFFFE}, "65534"},
      {point(Format::kS16), {0xFFFE}, "-2"},
      {point(Format::kU32), {0x0001, 0x0002}, "65538"},
      {point(Format::kS32), {0xFFFF, 0xFFFE}, "-2"},
      {point(Format::kF32), {0x3FC0, 0x0000}, "1.5"},
      {point(Format::kF32), {0x3F8C, 0xCCCD}, "1.1"},
      {point(Format::kF32), {0x7FC0, 0x0000}, "null"},  // NaN
      {point(Format::kHex), {0x1A2B}, "\"0x1A2B\""},
      {point(Format::kBits), {0x8001}, "[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]"},
      {point(Format::kU16, 3), {1, 2, 3}, "[1,2,3]"},
      {point(Format::kS32, 2), {0, 7, 0x8000, 0}, "[7,-2147483648]"},
  };
  // dump() without an argument writes JSON without blanks, so the texts are compared character by
  // character.
  for (const Case& c : cases)
    EXPECT_EQ(decode(c.p, c.words.data()).dump(), c.json) << format_name(c.p.format);
}

// A point with count 1 takes a bare number, a list of one or an object with "value" alone; a
// larger count takes a list of exactly that length. Type, count and bounds each have their own
// cause in the refusal.
TEST(MqttValues, SetPayloadsAreCheckedAgainstFormatCountAndBounds) {
  struct Case {
    Point p;
    const char* payload;
    std::vector<std::uint16_t> words;  // empty: refused
    // A piece of the refusal's text. It stays empty in rows that are accepted, where the cause is
    // not compared.
    const char* cause;
  };
  // In "value 1 10 is outside 0 to 9" the 1 is the index counted from 0 and the 10 the value.
  // Bounds hold for hex words too: 0x100 is 256 and passes 255. A kBits point of count 1 wants 16
  // entries, and there true counts as 1, while a kU16 point refuses true. Bare 0x1A2B is no JSON
  // and is taken as a plain number.
  const Case cases[] = {
      {point(Format::kU16, 1, 0, 100), "42", {42}, ""},
      {point(Format::kU16, 1, 0, 100), " 42\n", {42}, ""},
      {point(Format::kU16, 1, 0, 100), "[42]", {42}, ""},
      {point(Format::kU16, 1, 0, 100), "{\"value\": 7}", {7}, ""},
      {point(Format::kU16, 1, 0, 100), "101", {}, "the value 101 is outside 0 to 100"},
      {point(Format::kU16, 1, 0, 100), "-1", {}, "outside"},
      {point(Format::kU16, 1, 0, 100), "4.5", {}, "is not an integer"},
      {point(Format::kU16, 1, 0, 100), "\"4\"", {}, "is not a number"},
      {point(Format::kU16, 1, 0, 100), "true", {}, "is not a number"},
      {point(Format::kU16, 1, 0, 100), "abc", {}, "neither JSON nor a plain number"},
      {point(Format::kU16, 1, 0, 100), "", {}, "neither JSON"},
      {point(Format::kU16, 1, 0, 100), "[1,2]", {}, "takes 1 value, the payload has 2"},
      {point(Format::kU16, 1, 0, 100), "{\"v\": 1}", {}, "holds \"value\" alone"},
      {point(Format::kS16, 1, -500, 500), "-2", {0xFFFE}, ""},
      {point(Format::kU16, 3, 0, 9), "[1,2,3]", {1, 2, 3}, ""},
      {point(Format::kU16, 3, 0, 9), "[1,2]", {}, "takes 3 values, the payload has 2"},
      {point(Format::kU16, 3, 0, 9), "5", {}, "takes a list of 3 values"},
      {point(Format::kU16, 3, 0, 9), "[1,10,3]", {}, "value 1 10 is outside 0 to 9"},
      {point(Format::kU32, 1, 0, 4294967295.0), "65538", {1, 2}, ""},
      {point(Format::kS32, 1, -10, 10), "-2", {0xFFFF, 0xFFFE}, ""},
      {point(Format::kF32, 1, -10, 10), "1.5", {0x3FC0, 0}, ""},
      {point(Format::kF32, 1, -10, 10), "10.5", {}, "outside -10 to 10"},
      {point(Format::kHex, 1, 0, 65535), "\"0x1a2b\"", {0x1A2B}, ""},
      {point(Format::kHex, 1, 0, 65535), "0x1A2B", {0x1A2B}, ""},
      {point(Format::kHex, 1, 0, 65535), "\"0x12345\"", {}, "is no hex word"},
      {point(Format::kHex, 1, 0, 0xFF), "\"0x100\"", {}, "outside 0 to 255"},
      {point(Format::kBits, 1, 0, 1), "[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,true]", {0x8001}, ""},
      {point(Format::kBits, 1, 0, 1), "[2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]", {}, "outside 0 to 1"},
      {point(Format::kBits, 1, 0, 1), "1", {}, "takes a list of 16 values"},
  };
  for (const Case& c : cases) {
    std::string cause;
    const auto words = encode_payload(c.p, c.payload, &cause);
    // No expected words marks the row as a refusal: the result must be empty and the cause must
    // contain the row's piece.
    if (c.words.empty()) {
      EXPECT_FALSE(words) << format_name(c.p.format) << " " << c.payload;
      EXPECT_NE(cause.find(c.cause), std::string::npos)
          << c.payload << ": \"" << cause << "\" lacks \"" << c.cause << "\"";
    } else {
      // ASSERT, because the result is dereferenced next. A failure here ends the test, so later
      // rows are not run.
      ASSERT_TRUE(words) << format_name(c.p.format) << " " << c.payload << ": " << cause;
      EXPECT_EQ(*words, c.words) << c.payload;
    }
  }
}

// ---- the plan of reads ----------------------------------------------------------------

Point at(const char* area_kind, int dbnr, int dw, int words, int raster = 100) {
  Point p;
  // The second letter decides: "DB" gives 'D' and "DX" gives 'X'.
  p.dwtyp = area_kind[1] == 'X' ? 'X' : 'D';
  p.dbnr = static_cast<std::uint16_t>(dbnr);
  p.dw = dw;
  // The number of words is stored as the count and the format is left as Point sets it. The rows
  // rely on one word per value: 4 words at 0 and 4 at 4 make the group {0, 8}.
  p.count = words;
  p.raster_ms = raster;
  return p;
}

// Points merge when block number, block kind and raster agree, the gap is at most kMergeGap and
// the joined span at most kMergeWords. The rows take both limits exactly and one word beyond.
TEST(MqttPlan, RangesOfOneBlockAndRasterMergeWithinTheLimits) {
  struct Case {
    const char* what;
    std::vector<Point> points;
    std::vector<std::pair<int, int>> groups;  // first word, words
  };
  // Small gap: the first point covers words 0 and 1, the second starts at 2 + kMergeGap, so the
  // gap is exactly kMergeGap and the group has 2 + kMergeGap + 2 words. One word further makes two
  // groups. Likewise 100 + (kMergeWords - 100) just fits, and kMergeWords - 99 is one too many.
  // The point at word 10 lies inside the 300 words and does not lengthen them.
  const Case cases[] = {
      {"adjacent", {at("DB", 100, 0, 4), at("DB", 100, 4, 4)}, {{0, 8}}},
      {"overlapping", {at("DB", 100, 0, 10), at("DB", 100, 5, 2)}, {{0, 10}}},
      {"out of order", {at("DB", 100, 10, 2), at("DB", 100, 0, 2)}, {{0, 12}}},
      {"small gap", {at("DB", 100, 0, 2), at("DB", 100, 2 + kMergeGap, 2)}, {{0, 4 + kMergeGap}}},
      {"large gap",
       {at("DB", 100, 0, 2), at("DB", 100, 3 + kMergeGap, 2)},
       {{0, 2}, {3 + kMergeGap, 2}}},
      {"span at the limit",
       {at("DB", 100, 0, 100), at("DB", 100, 100, kMergeWords - 100)},
       {{0, kMergeWords}}},
      {"span past the limit",
       {at("DB", 100, 0, 100), at("DB", 100, 100, kMergeWords - 99)},
       {{0, 100}, {100, kMergeWords - 99}}},
      {"a large point alone", {at("DB", 100, 0, 300), at("DB", 100, 10, 1)}, {{0, 300}}},
      {"other raster", {at("DB", 100, 0, 2, 100), at("DB", 100, 2, 2, 200)}, {{0, 2}, {2, 2}}},
      {"other block", {at("DB", 100, 0, 2), at("DB", 101, 2, 2)}, {{0, 2}, {2, 2}}},
      {"DB and DX", {at("DB", 100, 0, 2), at("DX", 100, 2, 2)}, {{0, 2}, {2, 2}}},
  };
  for (const Case& c : cases) {
    const auto groups = plan_reads(c.points);
    std::vector<std::pair<int, int>> got;
    // Sum of the points over the groups. A point left out makes it smaller than the input, a point
    // listed twice makes it larger.
    std::size_t members = 0;
    for (const auto& g : groups) {
      got.emplace_back(g.dw, g.words);
      members += g.points.size();
      // A group holds indexes into the list given to plan_reads, not copies of points. Each
      // member's range must lie wholly within the words its group reads.
      for (const std::size_t i : g.points) {
        EXPECT_GE(c.points[i].dw, g.dw) << c.what;
        EXPECT_LE(c.points[i].dw + c.points[i].words(), g.dw + g.words) << c.what;
      }
    }
    // The order of the groups is left open, so they are sorted by first word before comparing; the
    // expected lists must be written in that order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.groups) << c.what;
    EXPECT_EQ(members, c.points.size()) << c.what;
  }
}

// The argument counts milliseconds since 1970: 1715699755451 is 1715699755 seconds and 451 ms.
// Zero shows that the three decimals are written even when they are 000.
TEST(MqttTime, Rfc3339InUtcWithMilliseconds) {
  EXPECT_EQ(rfc3339_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339_ms(1715699755451), "2024-05-14T15:15:55.451Z");
}

// The first argument is the attempt, the second the random share from 0 to 1, which moves the
// delay between half and the whole of its step. Attempt 1 has a step of 500 ms, doubled per
// attempt; attempt 7 would have 500 * 64 = 32000 and is held at 30000. Attempt 1000 checks that
// the doubling does not overflow before the bound applies.
TEST(MqttBackoff, DoublesToItsBoundAndIsJittered) {
  EXPECT_EQ(reconnect_delay(1, 1.0).count(), 500);
  EXPECT_EQ(reconnect_delay(1, 0.0).count(), 250);
  EXPECT_EQ(reconnect_delay(2, 1.0).count(), 1000);
  EXPECT_EQ(reconnect_delay(7, 1.0).count(), 30000);
  EXPECT_EQ(reconnect_delay(1000, 1.0).count(), 30000);
  EXPECT_EQ(reconnect_delay(1000, 0.0).count(), 15000);
}

}  // namespace
