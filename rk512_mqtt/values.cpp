/*
 * Converts between the 16-bit words of a data block and JSON, and merges points into read jobs.
 * decode sends each value through one_value. encode_payload goes the other way: it brings a
 * payload of whatever shape to a list, checks the count and lets encode_value check each value and
 * write its words. Both directions put the high word of a 32-bit value first and must stay in
 * step. plan_reads works on addresses and lengths alone and returns indexes into the points it was
 * given.
 */
#include "values.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

namespace rk512::mqtt {

namespace {

// Value i takes words 2i and 2i+1, so 0x0001, 0x86A0 give 100000. The cast comes before the shift
// to keep a high word of 0x8000 or more out of a signed int's sign bit.
std::uint32_t pair_at(const std::uint16_t* words, int i) {
  return static_cast<std::uint32_t>(words[2 * i]) << 16 | words[2 * i + 1];
}

std::string hex_text(std::uint16_t word) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", word);
  return text;
}

nlohmann::json one_value(Format format, const std::uint16_t* words, int i) {
  switch (format) {
    case Format::kU16:
      return words[i];
    case Format::kS16:
      return static_cast<std::int16_t>(words[i]);
    case Format::kHex:
      return hex_text(words[i]);
    case Format::kU32:
      return pair_at(words, i);
    case Format::kS32:
      return static_cast<std::int32_t>(pair_at(words, i));
    case Format::kF32: {
      const std::uint32_t bits = pair_at(words, i);
      float f = 0;
      std::memcpy(&f, &bits, sizeof f);
      // JSON has no number for infinity or NaN.
      if (!std::isfinite(f)) return nullptr;
      // The float's shortest text read back as a double: 1.1, not 1.100000023841858.
      char text[32];
      // to_chars writes no terminator; the byte held back leaves room for it.
      const auto end = std::to_chars(text, text + sizeof text - 1, f).ptr;
      *end = '\0';
      return std::strtod(text, nullptr);
    }
    case Format::kBits:
      // Bits count from the lowest bit of the first word: value 17 is bit 1 of word 1.
      return (words[i / 16] >> (i % 16)) & 1;
  }
  return nullptr;
}

// A text value for a hex point: 0x1F, 0X1F or 1F, at most four digits.
std::optional<std::uint16_t> hex_from(const std::string& text) {
  std::string digits = text;
  // A lone "0x" keeps its x here and fails as a digit in the loop.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits = digits.substr(2);
  // Four digits also bound the result to 0xFFFF, so the final cast loses nothing.
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<std::uint16_t>(value);
}

std::string bound_text(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// One value into its words at out; false with the cause.
bool encode_value(const Point& p, const nlohmann::json& v, std::size_t index,
                  std::vector<std::uint16_t>* out, std::string* cause) {
  const std::string which = p.scalar() ? "the value" : "value " + std::to_string(index);
  double number = 0;
  if (p.format == Format::kHex && v.is_string()) {
    const auto word = hex_from(v.get<std::string>());
    if (!word) {
      *cause = which + " \"" + v.get<std::string>() + "\" is no hex word (0x0000 to 0xFFFF)";
      return false;
    }
    number = *word;
  } else if (p.format == Format::kBits && v.is_boolean()) {
    number = v.get<bool>() ? 1 : 0;
  } else if (v.is_number()) {
    number = v.get<double>();
    // A float with no fraction passes: 5.0 is taken as 5, while 5.5 is refused.
    if (p.format != Format::kF32 && (v.is_number_float() && number != std::floor(number))) {
      *cause = which + " " + v.dump() + " is not an integer (" + format_name(p.format) + ")";
      return false;
    }
  } else {
    *cause = which + " " + v.dump() + " is not a number" +
             (p.format == Format::kHex    ? " or a hex text"
              : p.format == Format::kBits ? " (0, 1, true, false)"
                                          : "");
    return false;
  }
  // The casts below depend on this check: converting a double that the target type cannot hold is
  // undefined, so p.min and p.max must lie within the format's range. Written as a negation, it
  // refuses NaN as well.
  if (!(number >= p.min && number <= p.max)) {
    *cause = which + " " + bound_text(number) + " is outside " + bound_text(p.min) + " to " +
             bound_text(p.max);
    return false;
  }
  switch (p.format) {
    case Format::kU16:
    case Format::kHex:
      (*out)[index] = static_cast<std::uint16_t>(number);
      break;
    case Format::kS16:
      (*out)[index] = static_cast<std::uint16_t>(static_cast<std::int16_t>(number));
      break;
    case Format::kU32:
    case Format::kS32:
    case Format::kF32: {
      std::uint32_t bits = 0;
      if (p.format == Format::kF32) {
        const float f = static_cast<float>(number);
        // Copies the bit pattern, not the number: 1.0 becomes 0x3F80, 0x0000.
        std::memcpy(&bits, &f, sizeof bits);
      } else if (p.format == Format::kS32) {
        bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(number));
      } else {
        bits = static_cast<std::uint32_t>(number);
      }
      (*out)[2 * index] = static_cast<std::uint16_t>(bits >> 16);
      (*out)[2 * index + 1] = static_cast<std::uint16_t>(bits & 0xFFFF);
      break;
    }
    case Format::kBits:
      // Only sets bits and never clears them, so the words must start at zero, as encode_payload
      // provides.
      if (number != 0) (*out)[index / 16] |= static_cast<std::uint16_t>(1u << (index % 16));
      break;
  }
  return true;
}

}  // namespace

nlohmann::json decode(const Point& point, const std::uint16_t* words) {
  if (point.scalar()) return one_value(point.format, words, 0);
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < point.values(); ++i) list.push_back(one_value(point.format, words, i));
  return list;
}

std::optional<std::vector<std::uint16_t>> encode_payload(const Point& point,
                                                         const std::string& payload,
                                                         std::string* cause) {
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception.
  nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) {
    // A bare word for a hex point, 0x1F, is no JSON.
    std::string bare = payload;
    while (!bare.empty() && std::isspace(static_cast<unsigned char>(bare.back()))) bare.pop_back();
    while (!bare.empty() && std::isspace(static_cast<unsigned char>(bare.front())))
      bare.erase(0, 1);
    // Only text that is no JSON gets here. For a hex point, 10 has already parsed as the number
    // ten (0x000A), whereas 1F arrives here and means 0x001F.
    if (point.format == Format::kHex && hex_from(bare)) {
      // Stays a string; encode_value runs hex_from on it again to get the word.
      value = bare;
    } else {
      *cause = "the payload is neither JSON nor a plain number";
      return std::nullopt;
    }
  }
  if (value.is_object()) {
    if (value.size() != 1 || !value.contains("value")) {
      *cause = "an object payload holds \"value\" alone";
      return std::nullopt;
    }
    // The member lives inside value, so it is copied out before value is overwritten.
    value = nlohmann::json(value["value"]);
  }
  const std::size_t expected = static_cast<std::size_t>(point.values());
  std::vector<nlohmann::json> values;
  // A list is accepted for a scalar point too; the count check below then lets [5] pass like 5 and
  // refuses [5, 6].
  if (value.is_array()) {
    values.assign(value.begin(), value.end());
  } else if (point.scalar()) {
    values.push_back(value);
  } else {
    *cause = "the point takes a list of " + std::to_string(expected) + " values";
    return std::nullopt;
  }
  if (values.size() != expected) {
    *cause = "the point takes " + std::to_string(expected) + " value" + (expected == 1 ? "" : "s") +
             ", the payload has " + std::to_string(values.size());
    return std::nullopt;
  }
  std::vector<std::uint16_t> words(static_cast<std::size_t>(point.words()), 0);
  // The first bad value ends the whole payload, so a caller never gets words that are only partly
  // filled.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!encode_value(point, values[i], i, &words, cause)) return std::nullopt;
  return words;
}

// Sorts the points of each block and raster by first word, then sweeps once, growing the open
// group or starting a new one. With the default limits, ranges DW0 (2 words) and DW10 (4 words)
// merge into 14 words with a gap of 8; DW40 lies 26 words past their end and opens the next group.
std::vector<ReadGroup> plan_reads(const std::vector<Point>& points, int max_words, int max_gap) {
  // By block and raster, then by first word.
  std::map<std::tuple<char, std::uint16_t, int>, std::vector<std::size_t>> by_block;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].flag) continue;  // a SEND point is no read
    by_block[{points[i].dwtyp, points[i].dbnr, points[i].raster_ms}].push_back(i);
  }
  std::vector<ReadGroup> groups;
  for (auto& [key, list] : by_block) {
    // The sweep looks only at the latest group, so it needs ascending first words. Points with the
    // same first word keep their configured order.
    std::stable_sort(list.begin(), list.end(),
                     [&](std::size_t a, std::size_t b) { return points[a].dw < points[b].dw; });
    ReadGroup* open = nullptr;
    for (const std::size_t i : list) {
      const Point& p = points[i];
      const int end = p.dw + p.words();
      if (open != nullptr) {
        const int open_end = open->dw + open->words;
        // The maximum matters when p ends before the open range does. Where the two overlap, gap
        // is negative.
        const int span = std::max(open_end, end) - open->dw;
        const int gap = p.dw - open_end;
        // A range inside the open one costs nothing, whatever its size.
        if (end <= open_end || (span <= max_words && gap <= max_gap)) {
          open->words = span;
          open->points.push_back(i);
          continue;
        }
      }
      groups.push_back(
          ReadGroup{std::get<0>(key), std::get<1>(key), p.dw, p.words(), std::get<2>(key), {i}});
      // Taken anew after each push_back, since growth of the vector may move its elements and
      // leave the old pointer dangling.
      open = &groups.back();
    }
  }
  return groups;
}

// Wall-clock time, which jumps when the system clock is set; it suits timestamps, not measuring
// durations.
std::int64_t unix_ms_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string rfc3339_ms(std::int64_t unix_ms) {
  const time_t seconds = static_cast<time_t>(unix_ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Appended at n, where strftime stopped, and padded to three digits: 7 ms gives .007Z.
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(unix_ms % 1000));
  return text;
}

}  // namespace rk512::mqtt
