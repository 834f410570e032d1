// A stand-in for kestrin-worker in the client's tests. It speaks the capped
// pipe format, logs every request it reads as "<pid> <op> <vault or root>"
// to the file named by FAKE_WORKER_LOG, and answers:
//   open, create    opened {vault: the root's last name, folders: []}
//   ping            pong
//   export_key      key_file {hex: "5ec7e7"}
//   anything else   done
// A fault is staged by writing one word into the file named by
// FAKE_WORKER_FAULT; it is read before every request:
//   exit-next     the file is removed and the process exits with 3 unanswered
//   garbage-next  the file is removed and the answer is text that is no JSON
//   busy-open     open answers the error vault_busy "held"
//   done-open     open answers done
//   rename-open   open names the vault with "-2" after the root's last name
//   refuse        every request but open answers the error bad_request "staged"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "capped_worker/child.h"
#include "worker/protocol.h"

namespace {

namespace protocol = kestrin_worker::protocol;
using protocol::Reply;
using protocol::Request;
using protocol::Response;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string staged_fault() {
  const std::string path = env("FAKE_WORKER_FAULT");
  if (path.empty()) return {};
  std::ifstream in(path);
  std::string word;
  in >> word;
  if (word.ends_with("-next")) std::filesystem::remove(path);
  return word;
}

void log(const Request& r) {
  const std::string path = env("FAKE_WORKER_LOG");
  if (path.empty()) return;
  std::string subject;
  r.visit([&](const auto& k) {
    if constexpr (requires { k.vault; }) subject = k.vault;
    if constexpr (requires { k.root; }) subject = k.root;
  });
  std::ofstream out(path, std::ios::app);
  out << ::getpid() << ' ' << r.op() << ' ' << subject << '\n';
}

capped_worker::child::Answer text(std::string_view s) {
  capped_worker::child::Answer a;
  a.output.assign(s.begin(), s.end());
  return a;
}

capped_worker::child::Answer respond(const Response& r) {
  kestrin::base::SecretString out;
  r.to_json(out);
  return text(out.view());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--capped-worker") != 0) return 64;
  const auto end = capped_worker::child::serve(
      0, 1, 1u << 20, [](kestrin::base::ByteView bytes) -> capped_worker::child::Answer {
        auto request = Request::from_json(kestrin::base::as_text(bytes));
        if (!request) return respond(Response::error("bad_request", request.error().message()));
        log(*request);
        const std::string fault = staged_fault();
        if (fault == "exit-next") std::_Exit(3);
        if (fault == "garbage-next") return text("this is no answer");
        const bool opening = request->holds<Request::Open>() || request->holds<Request::Create>();
        if (opening) {
          if (fault == "busy-open") return respond(Response::error("vault_busy", "held"));
          if (fault == "done-open") return respond(Response::ok(Reply{Reply::Done{}}));
          std::string root;
          if (const auto* o = request->get_if<Request::Open>()) root = o->root;
          if (const auto* c = request->get_if<Request::Create>()) root = c->root;
          std::string name = std::filesystem::path(root).filename().string();
          if (fault == "rename-open") name += "-2";
          return respond(Response::ok(Reply{Reply::Opened{name, {}}}));
        }
        if (fault == "refuse") return respond(Response::error("bad_request", "staged"));
        if (request->holds<Request::Ping>())
          return respond(Response::ok(Reply{Reply::Pong{"fake"}}));
        if (request->holds<Request::ExportKey>()) {
          Reply::KeyFile key;
          key.hex = kestrin::base::SecretString("5ec7e7");
          return respond(Response::ok(Reply{std::move(key)}));
        }
        return respond(Response::ok(Reply{Reply::Done{}}));
      });
  return end == capped_worker::child::End::Closed ? 0 : 1;
}
