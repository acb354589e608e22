// English causes for what the library returns: the bridge publishes them
// with quality bad and with the answers to set messages. The status bytes
// take the project's one table (status_causes.h); the result codes here.
#pragma once

#include <string>

namespace rk512::mqtt {

// The cause of a failed transfer or status query: the library's result code
// with the block's status bytes (they count for -1, -2 and -3 only).
std::string transfer_cause(int code, int stat3964, int stat512);

// The cause of a failed set-up call (rk512m_open_shm, rk512m_open_auftr).
std::string setup_cause(int code);

}  // namespace rk512::mqtt
