/*
 * Turns a message into JSON text for the channel and back again. Splitting and gathering happen in
 * the framing below, so both directions handle only whole texts here.
 */
#include "sync/msg/wire.h"

#include "base/bytes.h"

namespace kestrin_sync::service {

using kestrin::base::IoError;
using kestrin::base::IoKind;

std::expected<void, IoError> send(net::Channel& channel, const Msg& message) {
  const std::string text = message.to_json();
  return net::send_message_text(channel, kestrin::base::as_bytes(text));
}

std::expected<Msg, IoError> recv(net::Channel& channel) { return recv(channel, net::kAnyLength); }

std::expected<Msg, IoError> recv(net::Channel& channel, std::size_t most) {
  auto text = net::recv_message_text(channel, most);
  // Keeps the error's kind, so a caller can still recognise a closed link by UnexpectedEof.
  if (!text) return std::unexpected(std::move(text.error()));
  auto message = Msg::from_json(kestrin::base::as_text(*text));
  if (!message)
    return std::unexpected(IoError::custom(IoKind::InvalidData, message.error().message()));
  return std::move(*message);
}

}  // namespace kestrin_sync::service
