/*
 * Turns data words, failures and usage errors into the text that main.cpp prints, either as plain
 * words or as one-line JSON. The JSON builders hand their values to one serializer, which sets the
 * spacing. Nothing here writes to a stream or adds the final newline; the caller does both.
 */
#include "output.h"

#include <cstdio>

namespace rk512::tool {

std::string latin1_to_utf8(const std::string& latin1) {
  std::string utf8;
  utf8.reserve(latin1.size() + latin1.size() / 8);
  for (const char ch : latin1) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      utf8 += ch;
    } else {
      // Latin-1 codes equal the Unicode code points, so two bytes always suffice: 0xFC becomes
      // 0xC3 0xBC.
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

// Recurses through objects and arrays to put a space after each comma and colon, which a compact
// dump() leaves out. Keys go through the strict dump(), so they must be valid UTF-8.
std::string json_text(const Json& value) {
  std::string out;
  if (value.is_object()) {
    out = "{";
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ", ";
      out += Json(it.key()).dump() + ": " + json_text(it.value());
    }
    return out + "}";
  }
  if (value.is_array()) {
    out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + json_text(value[i]);
    return out + "]";
  }
  // A text that is no UTF-8 after all is shown with U+FFFD, never refused.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json text_or_null(const std::string& utf8) {
  return utf8.empty() ? Json(nullptr) : Json(utf8);
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  // An all-blank text must leave here, since substr() throws when given npos as its start.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

namespace {

// The word 0xFFFE gives "65534", "0xFFFE" or "-2".
std::string word_text(std::uint16_t word, WordFormat format) {
  char s[16];
  switch (format) {
    case WordFormat::kHex:
      std::snprintf(s, sizeof s, "0x%04X", word);
      break;
    case WordFormat::kSigned:
      std::snprintf(s, sizeof s, "%d", static_cast<std::int16_t>(word));
      break;
    case WordFormat::kUnsigned:
      std::snprintf(s, sizeof s, "%u", static_cast<unsigned>(word));
      break;
  }
  return s;
}

}  // namespace

std::string data_line(const Invocation& inv, const std::vector<std::uint16_t>& words) {
  if (!inv.json) {
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) line += ' ';
      line += word_text(words[i], inv.format);
    }
    return line;
  }
  Json shown = Json::array();
  for (const std::uint16_t word : words) {
    // JSON has no hex numbers, so kHex words appear as unsigned decimals here.
    if (inv.format == WordFormat::kSigned)
      shown.push_back(static_cast<std::int16_t>(word));
    else
      shown.push_back(word);
  }
  return json_text(Json{{"op", command_name(inv.command)},
                        {"area", area_name(inv.dwtyp, inv.dbnr)},
                        {"dw", inv.dwnr},
                        {"words", shown}});
}

std::string failure_json(const Invocation& inv, int code, const std::string& text,
                         unsigned stat3964, unsigned stat512, const std::string& cause) {
  return json_text(Json{{"op", command_name(inv.command)},
                        {"code", code},
                        {"text", text},
                        {"stat3964", stat3964},
                        {"stat512", stat512},
                        {"cause", text_or_null(cause)}});
}

std::string usage_error_json(const Invocation& inv, const std::string& message) {
  // command defaults to kFetch, so without this test an error before any command would be reported
  // as a fetch.
  return json_text(Json{{"op", inv.command_given ? Json(command_name(inv.command)) : Json(nullptr)},
                        {"usage_error", message}});
}

}  // namespace rk512::tool
