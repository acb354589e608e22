/*
 * Builds usage error texts as plain strings; printing them is left to the caller.
 */
#include "usage_error.h"

namespace rk512 {

std::string usage_error_text(const std::string& program, const std::string& message) {
  return program + ": " + message + "\nTry '" + program + " --help'.\n";
}

std::string value_mismatch_text(const std::string& parser_text) {
  // Cuts at the first colon or space; with neither, the whole text is the name.
  std::string name = parser_text.substr(0, parser_text.find_first_of(": "));
  if (name.rfind('-', 0) != 0) name = "--" + name;  // a flag is named without its dashes
  return parser_text.find("flag override") != std::string::npos ? name + " takes no value"
                                                                : name + " needs a value";
}

}  // namespace rk512
