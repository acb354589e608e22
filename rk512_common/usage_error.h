// The one layout of a usage error of the project's programs, on standard
// error: what was wrong, then where the help is.
#pragma once

#include <string>

namespace rk512 {

// "PROGRAM: MESSAGE\nTry 'PROGRAM --help'.\n"
std::string usage_error_text(const std::string& program, const std::string& message);

// The command-line parser's text of an option without its value or a flag
// given one ("--NAME: 1 required TEXT missing", "NAME was given a disallowed
// flag override") in the programs' own words: "--NAME needs a value",
// "--NAME takes no value".
std::string value_mismatch_text(const std::string& parser_text);

}  // namespace rk512
