#include "sync/msg/records.h"

namespace kestrin::json {

Result<void> Codec<kestrin_sync::SocketAddr>::read(const Value& v, kestrin_sync::SocketAddr& out,
                                                   const FieldOptions&) {
  const std::string* s = v.as_string();
  if (s == nullptr) return detail::fail(invalid_type(v, "socket address"));
  auto a = kestrin_sync::SocketAddr::parse(*s);
  if (!a) return detail::fail(data_error("invalid socket address syntax"));
  out = *a;
  return {};
}

void Codec<kestrin_sync::SocketAddr>::write(std::string& out, const kestrin_sync::SocketAddr& a) {
  write_string(out, a.to_string());
}

void Codec<kestrin_sync::SocketAddr>::write(detail::Sink& out, const kestrin_sync::SocketAddr& a) {
  write_string(out, a.to_string());
}

}  // namespace kestrin::json
