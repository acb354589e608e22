// The controller's own SEND and FETCH telegrams on the host blocks: the
// line's session gathers a SEND's continuations and hands over the whole
// SEND, or takes a FETCH's words at its first telegram; this carries them
// out on the host blocks. Blocks that are not host blocks keep the line's
// configured answer.
//
// Called on the line's thread: a store of the host blocks with a file makes
// the words durable before the answer goes out, which holds up the line for
// as long (a few milliseconds).
#pragma once

#include "host_blocks.h"
#include "own_telegrams.h"

namespace rk512::server {

class HostLine final : public line::OwnTelegramServer {
 public:
  explicit HostLine(HostBlocks& blocks) : blocks_(blocks) {}

  line::Served check_send(const DataAddress& address) override;
  line::Served serve_send(const DataAddress& address,
                          std::span<const std::uint16_t> words) override;
  line::Served serve_fetch(const DataAddress& address) override;

 private:
  HostBlocks& blocks_;
};

}  // namespace rk512::server
