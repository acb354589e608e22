// Short English causes of the two status bytes a failed job leaves in its
// job block: the 3964R line status (stat3964) and the partner's RK512 error
// number (stat512). The client library's texts for them are German and lump
// most numbers together; these say what went wrong and where to look, for
// the rk512 tool, the MQTT bridge and the Python module (python/rk512/_causes.py holds a
// copy, checked against this table by a test, as is docs/line-status.md).
//
// The 3964R numbers are given in rk512_line/line_status.cpp; every number
// given there has its cause here (tested). A new number gets a row in each.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace rk512::causes {

struct NumberCause {
  std::uint8_t number;
  const char* text;
};

// Every 3964R status the server gives, 1 and up, in order.
std::span<const NumberCause> stat3964_causes();
// Every RK512 error number of the protocol, in order.
std::span<const NumberCause> rk512_causes();

// The cause of one number; nullptr for 0 and for a number not in the table.
const char* stat3964_cause(unsigned stat3964);
const char* rk512_cause(unsigned stat512);

// The cause of a failed job's status bytes as the library's texts read
// them: the line status when it is not 0, else the RK512 error number; a
// number not in the tables is named as unknown. Empty when both are 0.
std::string job_cause(unsigned stat3964, unsigned stat512);

}  // namespace rk512::causes
