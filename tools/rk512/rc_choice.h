// Which rc-file rk512 takes. The package's service runs one server per line
// with the rc-file /etc/rk512/NAME.rc; a single-line set-up may keep the
// older /etc/rk512.rc.
#pragma once

#include <string>

namespace rk512::tool {

struct RcChoice {
  std::string path;
  std::string why;  // for --verbose: how it was found
};

// In this order: -c FILE (c_option), --line NAME (etc/rk512/NAME.rc),
// $RK512_RC (rc_env, when set and not empty), the only *.rc file in
// etc/rk512/, else etc/rk512.rc. etc is "/etc" but for tests.
RcChoice choose_rc_file(const std::string& c_option, const std::string& line, const char* rc_env,
                        const std::string& etc);

// "/etc", or $RK512_ETC_DIR where a test sets it.
std::string etc_dir();

}  // namespace rk512::tool
