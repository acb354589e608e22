// rk512_mqtt's log: dated lines on standard error, whole lines from any
// thread (under systemd they go to the journal).
#pragma once

namespace rk512::mqtt {

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rk512::mqtt
