/*
 * Opens the port through a transport, prints what the open and the read-back yield as a table of
 * labelled rows, then the warnings, then a closing line. A TCP port gets a single row about its
 * device server; a local one is read back through its descriptor. Failure to open or to read back
 * ends the report early with false.
 */
#include "port_check.h"

#include <memory>

#include "port_speed.h"
#include "transport.h"

namespace rk512::server {

namespace {

// Labels are padded to 14 columns; the longest used here, "latency timer", has 13 characters, so
// one space still parts it from its value.
void row(std::FILE* out, const char* label, const std::string& value) {
  std::fprintf(out, "%-14s%s\n", label, value.c_str());
}

std::string baud_text(long baud) {
  return baud > 0 ? std::to_string(baud) + " baud" : std::string("a speed without a baud number");
}

}  // namespace

bool check_port(const std::string& port, const line::LineSettings& settings, std::FILE* out,
                std::FILE* err) {
  // Owns the port until the function returns, by whichever path; the closing message is therefore
  // printed while the transport still exists.
  const std::unique_ptr<line::Transport> transport = line::make_transport(port, settings);
  const line::OpenResult opened = transport->open();
  if (!opened.ok) {
    std::fprintf(err, "rk512_server: %s\n", opened.error.c_str());
    return false;
  }
  row(out, "PORT", line::printable(port));
  if (line::is_tcp_port(port)) {
    row(out, "device server", opened.device + ", connected");
    std::fprintf(out,
                 "BAUD, PARITY and FLOW do not reach a device server: its serial side runs on "
                 "its own configuration\n");
  } else {
    row(out, "device", line::printable(opened.device));
    std::string error;
    const std::optional<line::PortReadBack> back = line::read_back_port(transport->fd(), &error);
    if (!back) {
      std::fprintf(err, "rk512_server: cannot read back the settings of %s: %s\n",
                   line::printable(port).c_str(), error.c_str());
      return false;
    }
    // Equal rates give one figure, "9600 baud"; different ones give "19200 baud out, 9600 baud
    // in".
    row(out, "speed",
        back->baud_in == back->baud_out
            ? baud_text(back->baud_out)
            : baud_text(back->baud_out) + " out, " + baud_text(back->baud_in) + " in");
    row(out, "parity", line::parity_name(back->parity));
    row(out, "data bits", std::to_string(back->data_bits));
    row(out, "stop bits", std::to_string(back->stop_bits));
    row(out, "flow control", back->flow);
    if (opened.speed) {
      row(out, "low latency", line::low_latency_text(*opened.speed));
      row(out, "latency timer", line::latency_timer_text(*opened.speed));
    }
  }
  // Warnings leave the result true: they go to out with the report, not to err.
  for (const std::string& warning : opened.warnings)
    std::fprintf(out, "warning: %s\n", warning.c_str());
  if (opened.speed) {
    if (const std::string advice = line::latency_timer_advice(*opened.speed); !advice.empty())
      std::fprintf(out, "warning: %s\n", advice.c_str());
  }
  std::fputs(line::is_tcp_port(port)
                 ? "the connection is made; closed again\n"
                 : "the port opened and took its settings; closed again, its earlier settings "
                   "restored\n",
             out);
  return true;
}

}  // namespace rk512::server
