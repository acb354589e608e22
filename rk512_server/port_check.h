// rk512_server --check-port: opens the rc-file's PORT as the server would,
// reports the settings as the driver took them and how promptly the port
// hands on what it received, and closes it again (its settings restored).
// No segment, no line procedure: a misconfigured adapter shows before the
// controller is blamed.
#pragma once

#include <cstdio>
#include <string>

#include "line_settings.h"

namespace rk512::server {

// The report goes to out, a failure to err; false when the port could not
// be opened and set.
bool check_port(const std::string& port, const line::LineSettings& settings, std::FILE* out,
                std::FILE* err);

}  // namespace rk512::server
