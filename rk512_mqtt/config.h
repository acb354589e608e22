// rk512_mqtt's configuration: the TOML file read, checked and turned into
// plain values. Every refusal names the file, the line and the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rk512::mqtt {

// How a point's words become values: one word each (u16, s16, hex, bits:
// 16 values of 0 or 1, bit 0 first) or two words each, high word first
// (u32, s32, f32 as IEEE 754 single).
enum class Format { kU16, kS16, kU32, kS32, kF32, kBits, kHex };

const char* format_name(Format format);
// Words one value of the format takes.
int words_per_value(Format format);

// The coordination flag of a point on a host block: the controller's SENDs.
struct Flag {
  int byte = 0;  // 0..255
  int bit = 0;   // 0..7
};

struct Point {
  std::string name;
  std::string where;  // "FILE:LINE" of its table, for messages
  char dwtyp = 'D';   // 'D' DB, 'X' DX
  std::uint16_t dbnr = 0;
  int dw = 0;     // first data word
  int count = 1;  // values of its format (bits: words)
  int raster_ms = 1000;
  Format format = Format::kU16;
  bool on_change = false;
  int heartbeat_s = 60;  // with on_change: publish at least this often; 0 never
  bool retain = false;
  bool writable = false;
  double min = 0;  // bounds of each value a set may write (writable points)
  double max = 0;
  std::optional<Flag> flag;

  int words() const { return count * words_per_value(format); }
  // Values the point publishes: 16 a word for bits, else count.
  int values() const { return format == Format::kBits ? 16 * count : count; }
  // One value publishes as a number (hex: a string), several as a list.
  bool scalar() const { return values() == 1; }
  std::string area() const;  // "DB100"
};

struct LinkConfig {
  std::string rc_file;  // from rc, or /etc/rk512/NAME.rc from line
  std::string line;     // the line's name when given by line
  int server_nr = 0;
  int status_interval_s = 5;  // PREFIX/status/line every this many seconds; 0 never
};

struct BrokerConfig {
  std::string host = "localhost";
  int port = 1883;
  std::string client_id;
  int keepalive_s = 30;
  int qos = 0;
  std::string prefix = "rk512";
  std::string username;
  std::string password_file;
  std::string password;  // read from password_file; never logged
  std::string ca_file, cert_file, key_file;
  bool tls() const { return !ca_file.empty(); }
};

struct Config {
  std::string file;
  LinkConfig link;
  BrokerConfig broker;
  std::vector<Point> points;
};

// Reads and checks the file. On refusal returns nullopt with one line per
// fault in *errors, each "FILE:LINE: KEY: what is wrong".
std::optional<Config> load_config(const std::string& path, std::vector<std::string>* errors);
// The same from text, which names itself as source (tests).
std::optional<Config> parse_config(const std::string& text, const std::string& source,
                                   std::vector<std::string>* errors);

// A name usable as one level of a topic: no '/', '+', '#', no control
// characters, not empty.
bool valid_topic_level(const std::string& name);

}  // namespace rk512::mqtt
