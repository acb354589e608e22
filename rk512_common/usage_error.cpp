#include "usage_error.h"

namespace rk512 {

std::string usage_error_text(const std::string& program, const std::string& message) {
  return program + ": " + message + "\nTry '" + program + " --help'.\n";
}

}  // namespace rk512
