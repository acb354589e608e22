/*
 * Reads the TOML text into a Config and collects the faults as it goes, so that one run can show
 * many of them. load_config reads the file and hands its text to parse_config, which parses it and
 * passes the root table to check_root. That walks the sections in a fixed order, link before
 * broker before points, because broker defaults depend on the link. Each section is read through a
 * TableReader, which records the keys asked for and reports the others at the end. A Config comes
 * back only if no fault was added.
 */
#include "config.h"

#include <toml++/toml.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace rk512::mqtt {

const char* format_name(Format format) {
  switch (format) {
    case Format::kU16:
      return "u16";
    case Format::kS16:
      return "s16";
    case Format::kU32:
      return "u32";
    case Format::kS32:
      return "s32";
    case Format::kF32:
      return "f32";
    case Format::kBits:
      return "bits";
    case Format::kHex:
      return "hex";
  }
  return "?";
}

int words_per_value(Format format) {
  return format == Format::kU32 || format == Format::kS32 || format == Format::kF32 ? 2 : 1;
}

std::string Point::area() const {
  return std::string(dwtyp == 'X' ? "DX" : "DB") + std::to_string(dbnr);
}

bool valid_topic_level(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (const char c : name) {
    // The cast matters where char is signed: a UTF-8 byte of 0x80 or more would be negative, fall
    // below 0x20 and be refused as a control character. The limit of 200 counts bytes, and a
    // leading '$' is left to the callers.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

namespace {

// The library's limits on an address.
constexpr int kMaxFirstWord = 255;
constexpr int kBlockWords = 2048;
constexpr int kMinRasterMs = 10;
constexpr int kMaxRasterMs = 3600000;
// Reads of one server: its 64 job blocks, less the one for writes.
constexpr int kMaxPoints = 1000;

// The match is exact, so "U16" is refused. The names must stay the same as those format_name
// returns, since messages print them.
std::optional<Format> format_from(const std::string& text) {
  static const std::pair<const char*, Format> kNames[] = {
      {"u16", Format::kU16}, {"s16", Format::kS16},   {"u32", Format::kU32}, {"s32", Format::kS32},
      {"f32", Format::kF32}, {"bits", Format::kBits}, {"hex", Format::kHex}};
  for (const auto& [name, format] : kNames)
    if (text == name) return format;
  return std::nullopt;
}

// The range a value of the format can take.
void format_range(Format format, double* low, double* high) {
  switch (format) {
    case Format::kU16:
    case Format::kHex:
      *low = 0, *high = 65535;
      return;
    case Format::kS16:
      *low = -32768, *high = 32767;
      return;
    case Format::kU32:
      *low = 0, *high = 4294967295.0;
      return;
    case Format::kS32:
      *low = -2147483648.0, *high = 2147483647.0;
      return;
    // The low bound is minus max(): for a float, min() is the smallest positive normal value, not
    // the most negative one.
    case Format::kF32:
      *low = -std::numeric_limits<float>::max(), *high = std::numeric_limits<float>::max();
      return;
    case Format::kBits:
      *low = 0, *high = 1;
      return;
  }
}

// One table of the file: its keys are taken one by one, and whatever is left
// at the end is an unknown key.
class TableReader {
 public:
  // Keeps a reference to the table and a plain pointer to the error list, so both must outlive the
  // reader. The name is the section's label in each message, such as "[link]".
  TableReader(const toml::table& table, std::string file, std::string name,
              std::vector<std::string>* errors)
      : table_(table), file_(std::move(file)), name_(std::move(name)), errors_(errors) {}

  std::string where_table() const { return file_ + ":" + line_text(table_.source()); }

  // Pass a null node for a key that is absent: the message then takes the line where the table
  // starts.
  void fault(const toml::node* node, const std::string& key, const std::string& what) {
    const std::string line =
        node != nullptr ? line_text(node->source()) : line_text(table_.source());
    errors_->push_back(file_ + ":" + line + ": " + name_ + " " + key + ": " + what);
  }

  bool has(const std::string& key) const { return table_.get(key) != nullptr; }

  std::optional<std::string> string(const std::string& key, bool required = false) {
    const toml::node* node = take(key);
    if (node == nullptr) {
      if (required) fault(nullptr, key, "missing");
      return std::nullopt;
    }
    if (!node->is_string()) {
      fault(node, key, "must be a string");
      return std::nullopt;
    }
    return node->as_string()->get();
  }

  // The bounds are inclusive. An empty result means either an absent key or a refused one; only
  // the second, or a required key that is absent, adds a fault. A float such as 5.0 is refused,
  // not converted.
  std::optional<long long> integer(const std::string& key, long long low, long long high,
                                   bool required = false) {
    const toml::node* node = take(key);
    if (node == nullptr) {
      if (required) fault(nullptr, key, "missing");
      return std::nullopt;
    }
    if (!node->is_integer()) {
      fault(node, key,
            "must be an integer from " + std::to_string(low) + " to " + std::to_string(high));
      return std::nullopt;
    }
    const long long value = node->as_integer()->get();
    if (value < low || value > high) {
      fault(node, key,
            std::to_string(value) + " is outside " + std::to_string(low) + " to " +
                std::to_string(high));
      return std::nullopt;
    }
    return value;
  }

  std::optional<double> number(const std::string& key) {
    const toml::node* node = take(key);
    if (node == nullptr) return std::nullopt;
    if (node->is_integer()) return static_cast<double>(node->as_integer()->get());
    // TOML allows inf and nan as floats; these drop through to the fault below, so comparisons
    // with the bounds later on never meet a nan.
    if (node->is_floating_point()) {
      const double value = node->as_floating_point()->get();
      if (std::isfinite(value)) return value;
    }
    fault(node, key, "must be a finite number");
    return std::nullopt;
  }

  std::optional<bool> boolean(const std::string& key) {
    const toml::node* node = take(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_boolean()) {
      fault(node, key, "must be true or false");
      return std::nullopt;
    }
    return node->as_boolean()->get();
  }

  // Gives the node for a message's line number, or null. Like has(), it does not mark the key as
  // taken.
  const toml::node* node(const std::string& key) const { return table_.get(key); }

  // Every key not taken is unknown.
  void finish() {
    // Call this after the last read of the table: a key that is asked for later would be reported
    // here as unknown.
    for (auto&& [key, value] : table_) {
      const std::string k(key.str());
      if (taken_.count(k) != 0) continue;
      errors_->push_back(file_ + ":" + line_text(key.source()) + ": " + name_ + " " + k +
                         ": unknown key");
    }
  }

 private:
  static std::string line_text(const toml::source_region& region) {
    return std::to_string(region.begin.line);
  }
  // The key is marked even when the table lacks it or its value is refused later, so a key of the
  // wrong type is not reported a second time as unknown.
  const toml::node* take(const std::string& key) {
    taken_.insert(key);
    return table_.get(key);
  }

  const toml::table& table_;
  std::string file_;
  std::string name_;
  std::vector<std::string>* errors_;
  std::set<std::string> taken_;
};

// An empty table stands in for a section the file leaves out.
const toml::table& section(const toml::table& root, const std::string& name,
                           const std::string& file, std::vector<std::string>* errors) {
  // Static because a reference to it is returned and the reader keeps that reference after this
  // call ends.
  static const toml::table kEmpty;
  const toml::node* node = root.get(name);
  if (node == nullptr) return kEmpty;
  if (!node->is_table()) {
    errors->push_back(file + ":" + std::to_string(node->source().begin.line) + ": " + name +
                      ": must be a table [" + name + "]");
    return kEmpty;
  }
  return *node->as_table();
}

void read_link(const toml::table& table, const std::string& file, LinkConfig* link,
               std::vector<std::string>* errors) {
  TableReader r(table, file, "[link]", errors);
  const auto rc = r.string("rc");
  const auto line = r.string("line");
  if (rc && line) {
    r.fault(r.node("line"), "line", "give either rc or line, not both");
  } else if (rc) {
    if (rc->empty())
      r.fault(r.node("rc"), "rc", "must not be empty");
    else
      link->rc_file = *rc;
  } else if (line) {
    // The name becomes part of a path, so a '/' or a dot name, which would lead out of /etc/rk512,
    // is refused.
    if (line->empty() || line->find('/') != std::string::npos || *line == "." || *line == "..")
      r.fault(r.node("line"), "line", "must be a plain name (no '/'): /etc/rk512/NAME.rc");
    else {
      // The name is kept besides the path because read_broker builds the default prefix from it:
      // "kiln1" gives /etc/rk512/kiln1.rc and the prefix rk512/kiln1. With rc the name stays empty
      // and the prefix stays "rk512".
      link->line = *line;
      link->rc_file = "/etc/rk512/" + *line + ".rc";
    }
  } else {
    r.fault(nullptr, "rc", "missing: give rc (the rc-file) or line (a line name)");
  }
  if (const auto v = r.integer("server", 0, 9)) link->server_nr = static_cast<int>(*v);
  if (const auto v = r.integer("status_interval_s", 0, 3600))
    link->status_interval_s = static_cast<int>(*v);
  r.finish();
}

// Takes the first line only and strips its line end, so a file with CRLF ends gives the same
// password. Spaces and tabs are kept as part of it. On failure *why holds the reason and the
// caller adds file, line and key.
std::optional<std::string> read_secret(const std::string& path, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    return std::nullopt;
  }
  std::string first;
  std::getline(in, first);
  while (!first.empty() && (first.back() == '\r' || first.back() == '\n')) first.pop_back();
  if (first.empty()) {
    *why = path + " holds no password on its first line";
    return std::nullopt;
  }
  return first;
}

bool readable_file(const std::string& path) {
  return access(path.c_str(), R_OK) == 0;
}

// The order of the reads counts: ca_file before the port, prefix before client_id, username before
// password_file. Each later value takes its default or its check from the earlier one.
void read_broker(const toml::table& table, const std::string& file, const LinkConfig& link,
                 BrokerConfig* b, std::vector<std::string>* errors) {
  TableReader r(table, file, "[broker]", errors);
  if (const auto v = r.string("host")) {
    if (v->empty())
      r.fault(r.node("host"), "host", "must not be empty");
    else
      b->host = *v;
  }
  if (const auto v = r.string("ca_file")) b->ca_file = *v;
  if (const auto v = r.string("cert_file")) b->cert_file = *v;
  if (const auto v = r.string("key_file")) b->key_file = *v;
  // tls() looks at ca_file alone, so naming a CA moves the default port from 1883 to 8883. A port
  // key in the file overrides either.
  b->port = b->tls() ? 8883 : 1883;
  if (const auto v = r.integer("port", 1, 65535)) b->port = static_cast<int>(*v);
  if (const auto v = r.integer("keepalive_s", 5, 65535)) b->keepalive_s = static_cast<int>(*v);
  if (const auto v = r.integer("qos", 0, 2)) b->qos = static_cast<int>(*v);
  if (!link.line.empty()) b->prefix = "rk512/" + link.line;
  if (const auto v = r.string("prefix")) {
    const std::string& p = *v;
    bool ok =
        !p.empty() && p.front() != '/' && p.back() != '/' && p.find("//") == std::string::npos;
    std::size_t start = 0;
    // Checks the prefix level by level: "plant/kiln1" gives "plant", then "kiln1", where no
    // further slash ends the loop. The '$' test applies to each level, not just the first, and
    // front() is reached only after valid_topic_level has refused an empty level.
    while (ok && start <= p.size()) {
      const std::size_t slash = p.find('/', start);
      const std::string level =
          p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      ok = valid_topic_level(level) && level.front() != '$';
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!ok)
      r.fault(r.node("prefix"), "prefix",
              "must be topic levels parted by '/', without '+', '#', a leading '$' or an "
              "empty level");
    else
      b->prefix = p;
  }
  // Built from the final prefix, with slashes made dashes: rk512/kiln1 gives
  // rk512_mqtt-rk512-kiln1. An MQTT broker drops the older of two clients with the same id, so two
  // bridges on one broker need different prefixes or their own client_id.
  b->client_id = "rk512_mqtt-" + b->prefix;
  for (char& c : b->client_id)
    if (c == '/') c = '-';
  if (const auto v = r.string("client_id")) {
    if (v->empty() || v->size() > 23 * 10)
      r.fault(r.node("client_id"), "client_id", "must have 1 to 230 characters");
    else
      b->client_id = *v;
  }
  if (const auto v = r.string("username")) b->username = *v;
  if (const auto v = r.string("password_file")) {
    // A username that was given as an empty string counts as none here.
    if (b->username.empty()) {
      r.fault(r.node("password_file"), "password_file", "needs a username");
    } else {
      std::string why;
      if (const auto secret = read_secret(*v, &why)) {
        b->password_file = *v;
        b->password = *secret;
      } else {
        r.fault(r.node("password_file"), "password_file", why);
      }
    }
  }
  if (r.has("password"))
    r.fault(r.node("password"), "password",
            "the password is never kept in the configuration: name a password_file");
  // TLS: the CA to check the broker with; a client certificate and its key together.
  if (!b->ca_file.empty() && !readable_file(b->ca_file))
    r.fault(r.node("ca_file"), "ca_file", "cannot read " + b->ca_file);
  // True when exactly one of the two is set. The fault goes to the key that is present, since the
  // absent one has no line to point at.
  if (b->cert_file.empty() != b->key_file.empty())
    r.fault(r.node(b->cert_file.empty() ? "key_file" : "cert_file"),
            b->cert_file.empty() ? "key_file" : "cert_file",
            "give cert_file and key_file together");
  if (!b->cert_file.empty() && b->ca_file.empty())
    r.fault(r.node("cert_file"), "cert_file", "a client certificate needs TLS: give ca_file");
  // Both paths are tried while the configuration is checked, so --check finds an unreadable key
  // file without a connection.
  for (const char* key : {"cert_file", "key_file"}) {
    const std::string& path = std::string(key) == "cert_file" ? b->cert_file : b->key_file;
    if (!path.empty() && !readable_file(path)) r.fault(r.node(key), key, "cannot read " + path);
  }
  r.finish();
}

// Upper and lower case are both taken: "db100" gives type 'D' and number 100, "DX20" gives 'X' and
// 20. The outputs are written only on success, so a refused area leaves the point's defaults.
bool parse_area(const std::string& text, char* dwtyp, std::uint16_t* dbnr) {
  if (text.size() < 3 || std::toupper(static_cast<unsigned char>(text[0])) != 'D') return false;
  const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
  if (kind != 'B' && kind != 'X') return false;
  long n = 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    // Index 7 is the last one allowed, which makes six digits at most: n stays below 1000000 and
    // cannot overflow before the range check.
    if (!std::isdigit(static_cast<unsigned char>(text[i])) || i > 7) return false;
    n = n * 10 + (text[i] - '0');
  }
  if (n < 2 || n > 65535) return false;
  *dwtyp = kind == 'B' ? 'D' : 'X';
  *dbnr = static_cast<std::uint16_t>(n);
  return true;
}

bool parse_flag(const std::string& text, Flag* flag) {
  const std::size_t dot = text.find('.');
  // Needs at least one character before the first dot and exactly one after it. "12.3" has its dot
  // at 2 and size 4, so it passes; "1.10" has its dot at 1 and size 4, so it does not.
  if (dot == std::string::npos || dot == 0 || dot + 2 != text.size()) return false;
  int byte = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    // At most three digits before the dot, so byte stays below 1000 until the check against 255.
    if (!std::isdigit(static_cast<unsigned char>(text[i])) || dot > 3) return false;
    byte = byte * 10 + (text[i] - '0');
  }
  const char bit = text[dot + 1];
  if (byte > 255 || bit < '0' || bit > '7') return false;
  flag->byte = byte;
  flag->bit = bit - '0';
  return true;
}

std::string number_text(double v) {
  std::ostringstream out;
  // Streams the value without padding zeros: 1.5 stays "1.5", where std::to_string gives
  // "1.500000".
  out << v;
  return out.str();
}

// Points on a host block with a coordination flag take the controller's own
// SENDs. Byte 255 is the library's "no flag"; a set would clear the flag
// under the controller's feet (a client write with a flag clears it), so
// these points are read-only.
void check_flag_point(TableReader& r, const Point& p) {
  if (!p.flag) return;
  if (p.flag->byte == 255)
    r.fault(r.node("flag"), "flag", "byte 255 means no flag: a coordination flag is 0.0 to 254.7");
  if (p.writable)
    r.fault(r.node("writable"), "writable",
            "a point with a flag carries the controller's SENDs: it cannot be writable");
}

void read_point(const toml::table& table, const std::string& file, int index, Point* p,
                std::vector<std::string>* errors) {
  TableReader r(table, file, "[[point]] #" + std::to_string(index + 1), errors);
  // Set before any check, so that check_root can name the line of a point whose other keys were
  // refused.
  p->where = r.where_table();
  if (const auto v = r.string("name", true)) {
    if (!valid_topic_level(*v) || (*v)[0] == '$')
      r.fault(r.node("name"), "name",
              "must be one topic level: 1 to 200 characters, no '/', '+', '#', no control "
              "characters, no leading '$'");
    else if (*v == "status")
      r.fault(r.node("name"), "name", "\"status\" is the bridge's own topic PREFIX/status");
    else
      p->name = *v;
  }
  if (const auto v = r.string("area", true)) {
    if (!parse_area(*v, &p->dwtyp, &p->dbnr))
      r.fault(r.node("area"), "area",
              "\"" + *v + "\" is no data block: DB<n> or DX<n> with n from 2 to 65535");
  }
  // Turns false when dw or count was refused, so the range check below does not add a second fault
  // worked out from default values.
  bool address_ok = true;
  if (const auto v = r.integer("dw", 0, kMaxFirstWord, true))
    p->dw = static_cast<int>(*v);
  else
    address_ok = false;
  if (const auto v = r.string("format")) {
    if (const auto f = format_from(*v))
      p->format = *f;
    else
      r.fault(r.node("format"), "format",
              "\"" + *v + "\" is none of u16, s16, u32, s32, f32, bits, hex");
  }
  // An empty result has two meanings here: an absent count keeps the default of 1, while a refused
  // one spoils the address. has() tells them apart.
  if (const auto v = r.integer("count", 1, kBlockWords))
    p->count = static_cast<int>(*v);
  else if (r.has("count"))
    address_ok = false;
  // Counts words, not values. For u32 from word 255, a count of 896 takes 1792 words and ends at
  // 2047, which fits; 897 takes 1794 and makes 2049, over the 2048 of a block.
  if (address_ok && p->dw + p->words() > kBlockWords)
    r.fault(r.node("count"), "count",
            std::to_string(p->count) + " values of " + format_name(p->format) + " from word " +
                std::to_string(p->dw) + " pass the end of the block (word " +
                std::to_string(kBlockWords - 1) + ")");
  if (const auto v = r.integer("raster_ms", kMinRasterMs, kMaxRasterMs))
    p->raster_ms = static_cast<int>(*v);
  if (const auto v = r.boolean("on_change")) p->on_change = *v;
  if (const auto v = r.integer("heartbeat_s", 0, 86400)) p->heartbeat_s = static_cast<int>(*v);
  if (const auto v = r.boolean("retain")) p->retain = *v;
  if (const auto v = r.boolean("writable")) p->writable = *v;
  const auto min = r.number("min");
  const auto max = r.number("max");
  // Both bounds are required for a writable number, so no set goes without a limit. Bits take the
  // fixed bounds 0 and 1, and a read-only point may not carry bounds at all.
  if (p->writable && p->format != Format::kBits) {
    double low = 0, high = 0;
    format_range(p->format, &low, &high);
    if (!min || !max) {
      r.fault(r.node(min ? "max" : "min"), min ? "max" : "min",
              "a writable point needs min and max, the bounds of each value a set may write");
    } else {
      p->min = *min;
      p->max = *max;
      // The bounds must lie in what the words can hold: for s16 a min of -40000 is refused,
      // because the lowest value is -32768.
      if (*min < low || *min > high)
        r.fault(r.node("min"), "min",
                number_text(*min) + " is outside the range of " + format_name(p->format));
      if (*max < low || *max > high)
        r.fault(r.node("max"), "max",
                number_text(*max) + " is outside the range of " + format_name(p->format));
      if (*min > *max) r.fault(r.node("max"), "max", "is below min");
    }
  } else if (p->writable) {
    p->min = 0, p->max = 1;
    if (min || max)
      r.fault(r.node(min ? "min" : "max"), min ? "min" : "max",
              "a bits point writes 0 or 1 for each bit: it takes no min or max");
  } else if (min || max) {
    r.fault(r.node(min ? "min" : "max"), min ? "min" : "max",
            "bounds a set; the point is not writable");
  }
  if (const auto v = r.string("flag")) {
    Flag flag;
    if (parse_flag(*v, &flag))
      p->flag = flag;
    else
      r.fault(r.node("flag"), "flag", "\"" + *v + "\" is no BYTE.BIT (byte 0 to 255, bit 0 to 7)");
  }
  // Runs after both writable and flag are stored, as it compares the two.
  check_flag_point(r, *p);
  r.finish();
}

std::optional<Config> check_root(const toml::table& root, const std::string& file,
                                 std::vector<std::string>* errors) {
  Config config;
  config.file = file;
  // The caller's list may already hold entries, so success is judged by growth from this size and
  // not by an empty list.
  const std::size_t before = errors->size();
  // TableReader does not cover the root, so unknown names at the top level are looked for here.
  for (auto&& [key, node] : root) {
    const std::string k(key.str());
    if (k != "link" && k != "broker" && k != "point")
      errors->push_back(file + ":" + std::to_string(key.source().begin.line) + ": " + k +
                        ": unknown section or key (the file has [link], [broker] and [[point]])");
  }
  read_link(section(root, "link", file, errors), file, &config.link, errors);
  if (root.get("link") == nullptr)
    errors->push_back(file + ":1: [link]: missing: the file needs [link] with rc or line");
  // Must follow read_link, which fills link.line for the default prefix.
  read_broker(section(root, "broker", file, errors), file, config.link, &config.broker, errors);

  const toml::node* points = root.get("point");
  if (points == nullptr) {
    errors->push_back(file + ":1: [[point]]: none: the file needs at least one [[point]]");
  } else if (!points->is_array_of_tables()) {
    errors->push_back(file + ":" + std::to_string(points->source().begin.line) +
                      ": point: must be an array of tables [[point]]");
  } else {
    // is_array_of_tables has passed, so as_table() gives no null for any element of the list.
    const toml::array& list = *points->as_array();
    if (list.size() > static_cast<std::size_t>(kMaxPoints))
      errors->push_back(file + ":" + std::to_string(points->source().begin.line) +
                        ": [[point]]: " + std::to_string(list.size()) + " points, at most " +
                        std::to_string(kMaxPoints));
    std::set<std::string> names;
    // Stops at the limit, so a list that is far too long adds one fault about its size and none
    // for the points beyond it.
    for (std::size_t i = 0; i < list.size() && i < static_cast<std::size_t>(kMaxPoints); ++i) {
      Point p;
      read_point(*list[i].as_table(), file, static_cast<int>(i), &p, errors);
      // A refused name was left empty and is skipped, or two bad names would count as duplicates
      // of each other. insert().second is false when the name is already in the set.
      if (!p.name.empty() && !names.insert(p.name).second)
        errors->push_back(p.where + ": [[point]] #" + std::to_string(i + 1) + " name: \"" + p.name +
                          "\" is taken by an earlier point");
      // Points with faults are added too; that does no harm, as the whole Config is dropped below.
      config.points.push_back(p);
    }
  }
  if (errors->size() != before) return std::nullopt;
  return config;
}

}  // namespace

std::optional<Config> parse_config(const std::string& text, const std::string& source,
                                   std::vector<std::string>* errors) {
  // A syntax error ends the parse by an exception, so it yields a single message; the checks that
  // gather many faults run only on a text that parses.
  try {
    const toml::table root = toml::parse(text, source);
    return check_root(root, source, errors);
  } catch (const toml::parse_error& e) {
    errors->push_back(source + ":" + std::to_string(e.source().begin.line) + ": " +
                      std::string(e.description()));
    return std::nullopt;
  }
}

std::optional<Config> load_config(const std::string& path, std::vector<std::string>* errors) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors->push_back(path + ": cannot be read");
    return std::nullopt;
  }
  std::ostringstream text;
  // An empty file sets the stream's fail bit, but str() still gives an empty text. That parses to
  // an empty table and is refused for the missing [link] and [[point]].
  text << in.rdbuf();
  return parse_config(text.str(), path, errors);
}

}  // namespace rk512::mqtt
