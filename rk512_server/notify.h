// Readiness for a service manager: the notify protocol over a datagram
// socket named by $NOTIFY_SOCKET, without a library.
#pragma once

#include <string>

#include "server_log.h"

namespace rk512::server {

enum class NotifyResult {
  kNotAsked,  // NOTIFY_SOCKET unset or empty: nobody waits for it
  kSent,
  kFailed,  // the reason is in *error
};

// Sends message to the socket that socket_name names: a path ("/..."), or an
// abstract name ("@..."; the '@' stands for the leading NUL byte).
NotifyResult notify_socket(const char* socket_name, const std::string& message, std::string* error);

// Tells the service manager, if one asked through $NOTIFY_SOCKET, that the
// segment is ready ("READY=1"). A failure is logged and the server goes on:
// the manager then times out the start by itself.
void notify_ready(const Logger& log);

}  // namespace rk512::server
