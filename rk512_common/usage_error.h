// The one layout of a usage error of the project's programs, on standard
// error: what was wrong, then where the help is.
#pragma once

#include <string>

namespace rk512 {

// "PROGRAM: MESSAGE\nTry 'PROGRAM --help'.\n"
std::string usage_error_text(const std::string& program, const std::string& message);

}  // namespace rk512
