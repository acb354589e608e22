// What rk512 prints: data words as text or JSON, and the library's texts,
// which are ISO 8859-1, as UTF-8.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli.h"

namespace rk512::tool {

// Every byte of ISO 8859-1 is the code point of the same number.
std::string latin1_to_utf8(const std::string& latin1);

// The tool's JSON values keep their members in the order they are added.
using Json = nlohmann::ordered_json;

// A value on one line, in the tool's layout: {"a": 1, "b": [1, 2]}.
std::string json_text(const Json& value);

// A UTF-8 text as a JSON string, an empty one as null.
Json text_or_null(const std::string& utf8);

// The library's text without the newlines and blanks around it.
std::string trimmed(const std::string& text);

// One line without its newline: "1 2 4660", "0x0001 0x0002 0x1234", or the
// JSON object {"op": ..., "area": ..., "dw": ..., "words": [...]}.
std::string data_line(const Invocation& inv, const std::vector<std::uint16_t>& words);

// A failure as a JSON object without its newline; text and cause are
// UTF-8, an empty cause is null.
std::string failure_json(const Invocation& inv, int code, const std::string& text,
                         unsigned stat3964, unsigned stat512, const std::string& cause);

// A usage error as a JSON object without its newline: {"op": ..., "usage_error": ...},
// op null when no command was told.
std::string usage_error_json(const Invocation& inv, const std::string& message);

}  // namespace rk512::tool
