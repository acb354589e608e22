// A checker of the Prometheus text format, for the tests of rk512 status
// --prometheus: the format's rules (version 0.0.4, as node_exporter's
// textfile collector reads it) and this program's conventions on top.
#pragma once

#include <string>

namespace rk512::test {

// Every family rk512_, a HELP and a TYPE line each, once, before its
// samples, which stand together; counters end in _total, nothing else does;
// times in seconds; every sample labelled line="LINE"; no series twice.
// Empty when all hold, else one line per fault.
std::string prometheus_faults(const std::string& text, const std::string& line);

}  // namespace rk512::test
