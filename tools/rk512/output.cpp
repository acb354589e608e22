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
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

std::string json_string(const std::string& utf8) {
  std::string out = "\"";
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

namespace {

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
  std::string line;
  const char* separator = inv.json ? ", " : " ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += separator;
    line += word_text(words[i], inv.format);
  }
  if (!inv.json) return line;
  return std::string("{\"op\": \"") + command_name(inv.command) + "\", \"area\": \"" +
         area_name(inv.dwtyp, inv.dbnr) + "\", \"dw\": " + std::to_string(inv.dwnr) +
         ", \"words\": [" + line + "]}";
}

std::string failure_json(const Invocation& inv, int code, const std::string& text,
                         unsigned stat3964, unsigned stat512, const std::string& cause) {
  return std::string("{\"op\": \"") + command_name(inv.command) +
         "\", \"code\": " + std::to_string(code) + ", \"text\": " + json_string(text) +
         ", \"stat3964\": " + std::to_string(stat3964) +
         ", \"stat512\": " + std::to_string(stat512) +
         ", \"cause\": " + (cause.empty() ? "null" : json_string(cause)) + "}";
}

}  // namespace rk512::tool
