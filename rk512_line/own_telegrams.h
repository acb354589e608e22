// Serving the SEND and FETCH telegrams the partner starts on data blocks
// this side holds. The line knows nothing of where the words live: the
// owner of the link implements this and hands it to the session, which
// gathers a SEND's continuations and answers a FETCH's from one snapshot.
//
// Every call comes from the link's thread, between a received block and its
// answer: it may take a few milliseconds (a durable store), the partner
// waits for the answer meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data_address.h"

namespace rk512::line {

struct Served {
  // False: no block of this side; the partner gets the configured error
  // number as without a server.
  bool ours = false;
  std::uint8_t error = 0;            // the RK512 error number of the answer
  std::vector<std::uint16_t> words;  // a FETCH with error 0: all dwanz words
};

class OwnTelegramServer {
 public:
  virtual ~OwnTelegramServer() = default;
  // The first telegram of a SEND that continuations complete: the checks
  // the whole SEND will meet (data type, block, words past the end, a flag
  // still set), and nothing stored yet.
  virtual Served check_send(const DataAddress& address) = 0;
  // A whole SEND, every telegram of it in and checked: its dwanz words
  // stored at once.
  virtual Served serve_send(const DataAddress& address, std::span<const std::uint16_t> words) = 0;
  // A FETCH's first telegram: all its dwanz words at once, from which its
  // continuations are answered too.
  virtual Served serve_fetch(const DataAddress& address) = 0;
};

}  // namespace rk512::line
