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
// The same for a message whose text may take at most `most` bytes: a longer
// one is refused ("message too long") before more than that is gathered.
std::expected<Msg, kestrin::base::IoError> recv(net::Channel& channel, std::size_t most);

}  // namespace kestrin_sync::service
