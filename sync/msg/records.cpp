#include "sync/msg/records.h"

namespace kestrin::json {

Result<void> Codec<kestrin_sync::net::SocketAddr>::read(const Value& v,
                                                        kestrin_sync::net::SocketAddr& out,
                                                        const FieldOptions&) {
  const std::string* s = v.as_string();
  if (s == nullptr) return detail::fail(invalid_type(v, "socket address"));
  // A NUL would end the text early for the system's address parser, which
  // would then take "10.0.0.1\u0000junk:1" for an address: refused here.
  auto a =
      s->find('\0') == std::string::npos ? kestrin_sync::net::SocketAddr::parse(*s) : std::nullopt;
  if (!a) return detail::fail(data_error("invalid socket address syntax"));
  out = *a;
  return {};
}

void Codec<kestrin_sync::net::SocketAddr>::write(std::string& out,
                                                 const kestrin_sync::net::SocketAddr& a) {
  write_string(out, a.to_string());
}

void Codec<kestrin_sync::net::SocketAddr>::write(detail::Sink& out,
                                                 const kestrin_sync::net::SocketAddr& a) {
  write_string(out, a.to_string());
}

}  // namespace kestrin::json
