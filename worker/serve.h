#pragma once
// The answering side of worker requests: the vaults the worker process holds
// open by name, and one `Response` for every request, carried out with the
// engine. The worker executable feeds it the requests it reads from its
// pipe; nothing here knows about pipes or frames.
//
// A vault is named by its vault id in the `opened` answer and stays open
// until `close` or until the `Server` is dropped, which closes every vault
// and so releases their locks. A vault that another process holds is
// refused with the error kind "vault_busy". Engine failures are answered as
// errors whose kind is a snake_case word for the engine's error kind and
// whose message is the engine's text.
//
// The requests are carried out in serve.cpp (the vault's lifetime),
// serve_capture.cpp (protection and capture), serve_browse.cpp (what the
// vault holds), serve_figures.cpp (figures of its folders) and
// serve_settings.cpp (settings, keys and upkeep).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace kestrin::error {
class Error;
}

namespace kestrin_worker::protocol {
struct Request;
struct Response;
}  // namespace kestrin_worker::protocol

namespace kestrin_worker::serve {

// The message of the protected-store kinds, which only that service answers.
inline constexpr std::string_view kNoService = "The vault operation could not be completed";

// The error kind word for an engine failure ("vault_busy" for a vault that
// another process holds, "invalid_path", "key_not_found", ...).
std::string_view error_kind(const kestrin::error::Error& e);

// One open vault with what the server keeps beside it (serve_parts.h).
struct Held;

class Server {
 public:
  Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // One request's bytes in, the bytes of its one answer out. Bytes that do
  // not read as a request are answered "bad_request" with the reader's text.
  // The answer may carry a key file, so it is a wiped buffer.
  kestrin::base::SecretString answer(std::string_view request);

  // Carries out one request.
  protocol::Response handle(const protocol::Request& request);

  // The names of the open vaults, in byte order.
  std::vector<std::string> open_names() const;

  // Closes every vault: their locks are released and their keys wiped.
  void close_all();

 private:
  std::map<std::string, std::unique_ptr<Held>> vaults_;
};

}  // namespace kestrin_worker::serve
