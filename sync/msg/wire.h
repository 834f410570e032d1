#pragma once
// Peer messages on an open channel: one message is its compact JSON text in
// one message frame, or, when longer than one frame holds, in pieces that the
// receiver gathers (up to 256 MiB) before it reads the message.

#include <expected>

#include "base/io_error.h"
#include "sync/msg/msg.h"
#include "sync/net/net.h"

namespace kestrin_sync::service {

// Writes one message. The first frame that fails ends the call with its
// error; frames already sent stay sent.
std::expected<void, kestrin::base::IoError> send(net::Channel& channel, const Msg& message);

// Reads one message. The channel's errors come back unchanged ("unexpected
// frame" for a frame that is not part of a message); a text that is not a
// message is an invalid-data error carrying the reader's text.
std::expected<Msg, kestrin::base::IoError> recv(net::Channel& channel);

}  // namespace kestrin_sync::service
