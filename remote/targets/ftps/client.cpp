#include "remote/targets/ftps/client.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <functional>

#include "remote/store/threads.h"

// asio gives each coroutine frame its own operator new and delete, which keep
// a freed frame's block in a per-thread cache or hand it to the global
// delete. Where GCC inlines that operator new down to the global one but not
// the matching delete (as in the instrumented build), it takes the pair for a
// mismatch; the blocks do go back the way they came.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrin_remote::ftps {

namespace {

using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
using Kind = Failure::Kind;
using Limit = std::chrono::steady_clock::duration;
constexpr auto kUse = asio::use_awaitable;
constexpr std::size_t kMaxReply = 65536;
// The longest wait for the server's part in closing a data connection, which
// is courtesy: the final reply says whether the transfer went through.
constexpr Limit kCloseWait = std::chrono::seconds(5);
// The bytes of a transfer written as one step: small enough that a slow but
// moving connection finishes each well within a step's time.
constexpr std::size_t kPiece = 65536;

Failure fail(Kind kind, int code = 0) { return Failure{kind, code, {}}; }

Failure from_io(std::error_code ec) {
  // A TLS stream cut without its closing alert is a lost connection.
  if (ec == asio::ssl::error::stream_truncated ||
      (ec.category() == asio::error::get_ssl_category() &&
       ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
           SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    return Failure{Kind::io, 0, asio::error::eof};
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    return fail(Kind::tls);
  }
  return Failure{Kind::io, 0, ec};
}

// Whether a failed read of a TLS connection met bytes that are no TLS
// record: the server wrote in the clear. An FTP server does that when it
// gives up on a session it has secured already (vsftpd's "500 OOPS"): its
// refusal, not a failure of the secure channel.
bool written_in_clear(std::error_code ec) {
  if (ec.category() != asio::error::get_ssl_category()) return false;
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_BAD_RECORD_TYPE;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ip(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

std::array<std::uint8_t, 32> leaf_digest(X509* cert) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), out.data(), &n) != 1 || n != 32) out = {};
  return out;
}

// The check of the server's certificate: with a pin, the end-entity
// certificate's SHA-256 alone decides, whatever its chain; without one, the
// system's roots and the host name. A refused certificate leaves its
// fingerprint in the shared slot.
struct Verify {
  std::optional<Pin> pin;
  std::shared_ptr<Rejected> rejected;
  std::string host;

  bool operator()(bool preverified, asio::ssl::verify_context& vc) const {
    X509_STORE_CTX* store = vc.native_handle();
    const auto digest = leaf_digest(X509_STORE_CTX_get0_cert(store));
    if (pin) {
      if (digest == *pin) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return true;
      }
      rejected->set(fingerprint_text(digest));
      return false;
    }
    bool ok = preverified;
    if (ok && X509_STORE_CTX_get_error_depth(store) == 0) {
      ok = asio::ssl::host_name_verification(host)(preverified, vc);
    }
    if (!ok) rejected->set(fingerprint_text(digest));
    return ok;
  }
};

// Runs one step that waits on the server for at most `limit`: whether the
// limit passed first, and the step was cancelled. Every step goes through
// this one race: its steps are coroutines of their own without a result.
asio::awaitable<bool> outlived(Limit limit, asio::awaitable<void> step) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  std::error_code waited;
  const auto first =
      co_await (std::move(step) || timer.async_wait(asio::redirect_error(kUse, waited)));
  co_return first.index() == 1;
}

// A step bounded by `limit`; `ec` reads timed_out when the limit passed.
asio::awaitable<void> bounded(Limit limit, asio::awaitable<void> step, std::error_code& ec) {
  const bool late = co_await outlived(limit, std::move(step));
  if (late) ec = asio::error::timed_out;
  co_return;
}

// A step that may wait on the server for at most `limit`; its errors and
// its expiry are ignored.
asio::awaitable<void> at_most(Limit limit, asio::awaitable<void> step) {
  (void)co_await outlived(limit, std::move(step));
  co_return;
}

asio::awaitable<void> read_step(Stream& s, bool tls, asio::mutable_buffer b, std::size_t& n,
                                std::error_code& ec) {
  if (tls) {
    n = co_await s.async_read_some(b, asio::redirect_error(kUse, ec));
  } else {
    n = co_await s.next_layer().async_read_some(b, asio::redirect_error(kUse, ec));
  }
}

asio::awaitable<std::size_t> read_some(Stream& s, bool tls, asio::mutable_buffer b, Limit limit,
                                       std::error_code& ec) {
  std::size_t n = 0;
  co_await bounded(limit, read_step(s, tls, b, n, ec), ec);
  co_return n;
}

asio::awaitable<void> write_step(Stream& s, bool tls, asio::const_buffer b, std::error_code& ec) {
  if (tls) {
    co_await asio::async_write(s, b, asio::redirect_error(kUse, ec));
  } else {
    co_await asio::async_write(s.next_layer(), b, asio::redirect_error(kUse, ec));
  }
}

// Writes all the bytes, a piece at a time, each piece within `limit`.
asio::awaitable<void> write_all(Stream& s, bool tls, asio::const_buffer b, Limit limit,
                                std::error_code& ec) {
  const auto* at = static_cast<const std::uint8_t*>(b.data());
  std::size_t left = b.size();
  while (left > 0 && !ec) {
    const auto piece = asio::buffer(at, std::min(left, kPiece));
    co_await bounded(limit, write_step(s, tls, piece, ec), ec);
    at += piece.size();
    left -= piece.size();
  }
}

asio::awaitable<void> handshake_step(Stream& s, std::error_code& ec) {
  co_await s.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(kUse, ec));
}

// The handshake of a connection; a timeout is no failure of the secure
// channel.
asio::awaitable<Out<void>> handshake(Stream& s, Limit limit) {
  std::error_code ec;
  co_await bounded(limit, handshake_step(s, ec), ec);
  if (ec == asio::error::timed_out) co_return std::unexpected(Failure{Kind::io, 0, ec});
  if (ec) co_return std::unexpected(fail(Kind::tls));
  co_return Out<void>{};
}

asio::awaitable<void> connect_step(tcp::socket& s, tcp::endpoint to, std::error_code& ec) {
  co_await s.async_connect(to, asio::redirect_error(kUse, ec));
}

// The host's addresses, or why there are none; `no_thread` when no thread
// could look them up.
struct Found {
  tcp::resolver::results_type addresses;
  std::error_code ec;
  bool no_thread = false;
};

// The control connection: the host's addresses, each tried in turn. They
// are looked up on a store thread with a resolver of its own: Asio's
// resolver would start a thread of its own inside the operation, where a
// thread that cannot be started cannot be reported.
asio::awaitable<void> dial_step(tcp::socket& s, const std::string& host, std::uint16_t port,
                                std::error_code& ec, bool& no_thread) {
  std::function<Found(const std::atomic<bool>&)> look_up = [host, port](const std::atomic<bool>&) {
    Found out;
    asio::io_context own(1);
    tcp::resolver resolver(own);
    out.addresses = resolver.resolve(host, std::to_string(port), out.ec);
    return out;
  };
  Found found = co_await store::on_threads<Found>(nullptr, std::move(look_up), Found{{}, {}, true});
  no_thread = found.no_thread;
  ec = found.ec;
  if (no_thread && !ec) ec = std::make_error_code(std::errc::resource_unavailable_try_again);
  if (ec) co_return;
  co_await asio::async_connect(s, found.addresses, asio::redirect_error(kUse, ec));
}

// Whether a failure leaves the connection in a state the client cannot know:
// everything but an answer of the server and an argument never sent.
bool breaks(const Failure& f) {
  return f.kind != Kind::reply && f.kind != Kind::config && f.kind != Kind::address;
}

// A data connection let go before its transfer ended is cut off (reset,
// its unsent bytes dropped): the server then stops at once instead of
// reading or waiting on the rest, and lets go of the file it was writing.
struct Cut {
  void operator()(Stream* s) const {
    std::error_code ignored;
    if (s->next_layer().is_open()) {
      s->next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      s->next_layer().close(ignored);
    }
    delete s;
  }
};
using Data = std::unique_ptr<Stream, Cut>;

// Sends small writes at once: commands, the ends of transfers and TLS
// alerts are each waited on by the other side.
void no_delay(tcp::socket& s) {
  std::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

std::string_view ftp_code(const Failure& f) {
  switch (f.kind) {
    case Kind::reply:
      if (f.code == 421 || f.code == 425 || f.code == 426) return "connect_failed";
      if (f.code == 530) return "sign_in_failed";
      if (f.code == 550 || f.code == 553) return "denied";
      // Insufficient storage, storage allocation exceeded.
      if (f.code == 452 || f.code == 552) return "target_full";
      return "server_error";
    case Kind::unreadable:
      return "server_error";
    case Kind::tls:
      return "tls_failed";
    case Kind::address:
    case Kind::config:
      return "config_invalid";
    case Kind::too_large:
      return "too_large";
    case Kind::listing:
      return "invalid_listing";
    case Kind::thread:
      return store::kThreadStartFailed;
    case Kind::io:
      break;
  }
  const auto ec = f.io;
  if (ec == asio::error::eof) return "connect_failed";
  // Asio reports operating-system errors in a category of its own.
  const bool os = ec.category() == asio::error::get_system_category() ||
                  ec.category() == std::system_category() ||
                  ec.category() == std::generic_category();
  if (!os) return "failed";
  switch (ec.value()) {
    case ETIMEDOUT:
      return "timeout";
    case ENOENT:
      return "not_found";
    case EACCES:
    case EPERM:
      return "denied";
    // A connection the server or the network ended counts as a lost
    // connection, which a retry on a new one may mend.
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EADDRNOTAVAIL:
    case EPIPE:
      return "connect_failed";
    default:
      return "failed";
  }
}

struct Client::Impl {
  ClientOptions options;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::unique_ptr<Stream> control;
  bool secured = false;
  std::string in;                  // received and not yet read bytes of the control connection
  SSL_SESSION* session = nullptr;  // the TLS session data connections resume
  int group = 0;                   // the key exchange group the control connection agreed on
  asio::ip::address peer;
  bool broken = false;

  Limit step() const { return options.step; }
  Limit close_wait() const { return std::min<Limit>(options.step, kCloseWait); }

  // A failure that leaves the connection unusable marks it so.
  template <class T>
  Out<T> noted(Out<T> r) {
    if (!r && breaks(r.error())) broken = true;
    return r;
  }

  ~Impl() {
    if (session) SSL_SESSION_free(session);
  }

  // Keeps the newest resumable session of a connection.
  void keep_session(SSL* ssl) {
    SSL_SESSION* s = SSL_get1_session(ssl);
    if (s == nullptr) return;
    if (SSL_SESSION_is_resumable(s) != 1) {
      SSL_SESSION_free(s);
      return;
    }
    if (session) SSL_SESSION_free(session);
    session = s;
  }

  asio::awaitable<Out<Reply>> reply() {
    Reply r;
    std::string code;
    for (int lines = 0; lines < 10000; ++lines) {
      std::size_t nl;
      while ((nl = in.find('\n')) == std::string::npos) {
        if (in.size() > kMaxReply) co_return std::unexpected(fail(Kind::unreadable));
        std::array<char, 4096> buf;
        std::error_code ec;
        const std::size_t n = co_await read_some(*control, secured, asio::buffer(buf), step(), ec);
        if (ec && secured && written_in_clear(ec))
          co_return std::unexpected(fail(Kind::unreadable));
        if (ec) co_return std::unexpected(from_io(ec));
        in.append(buf.data(), n);
      }
      std::string line = in.substr(0, nl);
      in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (code.empty()) {
        if (line.size() < 3 || !digits(line.substr(0, 3)) ||
            (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
          co_return std::unexpected(fail(Kind::unreadable));
        }
        code = line.substr(0, 3);
        r.code = std::stoi(code);
        r.text = line;
        if (line.size() == 3 || line[3] == ' ') co_return r;
        continue;
      }
      if (r.text.size() > kMaxReply) co_return std::unexpected(fail(Kind::unreadable));
      r.text += '\n';
      r.text += line;
      if (line.size() >= 3 && line.compare(0, 3, code) == 0 &&
          (line.size() == 3 || line[3] == ' ')) {
        co_return r;
      }
    }
    co_return std::unexpected(fail(Kind::unreadable));
  }

  asio::awaitable<Out<Reply>> command(std::string_view verb, std::string_view arg, Codes ok) {
    if (!safe_arg(arg)) co_return std::unexpected(fail(Kind::config));
    if (broken) co_return std::unexpected(Failure{Kind::io, 0, asio::error::not_connected});
    std::string line(verb);
    if (!arg.empty()) {
      line += ' ';
      line += arg;
    }
    line += "\r\n";
    std::error_code ec;
    co_await write_all(*control, secured, asio::buffer(line), step(), ec);
    if (ec) co_return noted<Reply>(std::unexpected(from_io(ec)));
    auto r = noted(co_await reply());
    if (!r) co_return r;
    if (!ok.has(r->code)) {
      co_return std::unexpected(fail(Kind::reply, r->code));
    }
    co_return r;
  }

  // A passive data connection to the control connection's own address.
  asio::awaitable<Out<Data>> open_data() {
    std::optional<std::uint32_t> port;
    auto pasv = co_await command("PASV", "", {227});
    if (pasv) {
      // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the last two numbers.
      std::vector<std::uint32_t> nums;
      std::uint32_t cur = 0;
      bool in_num = false;
      for (char ch : std::string_view(pasv->text).substr(3)) {
        if (ch >= '0' && ch <= '9') {
          cur = std::min<std::uint32_t>(cur * 10 + static_cast<std::uint32_t>(ch - '0'), 100000);
          in_num = true;
        } else if (in_num) {
          nums.push_back(cur);
          cur = 0;
          in_num = false;
        }
      }
      if (in_num) nums.push_back(cur);
      if (nums.size() >= 6) {
        const auto p1 = nums[nums.size() - 2], p2 = nums[nums.size() - 1];
        if (p1 < 256 && p2 < 256) port = p1 * 256 + p2;
      }
    } else if (pasv.error().kind == Kind::reply) {
      // Servers on IPv6 may only know the extended form "(|||port|)".
      auto epsv = co_await command("EPSV", "", {229});
      if (!epsv) co_return std::unexpected(epsv.error());
      const auto open = epsv->text.find("(|||");
      const auto close = epsv->text.find("|)", open == std::string::npos ? 0 : open + 4);
      if (open != std::string::npos && close != std::string::npos) {
        const std::string num = epsv->text.substr(open + 4, close - open - 4);
        if (digits(num) && num.size() <= 5) port = static_cast<std::uint32_t>(std::stoul(num));
      }
    } else {
      co_return std::unexpected(pasv.error());
    }
    if (!port || *port == 0 || *port > 65535) co_return std::unexpected(fail(Kind::address));
    Data data(new Stream(co_await asio::this_coro::executor, ctx));
    std::error_code ec;
    co_await bounded(step(),
                     connect_step(data->next_layer(),
                                  tcp::endpoint(peer, static_cast<std::uint16_t>(*port)), ec),
                     ec);
    if (ec) co_return std::unexpected(from_io(ec));
    no_delay(data->next_layer());
    co_return data;
  }

  // The TLS handshake of a data connection, resuming the control session.
  asio::awaitable<Out<void>> secure_data(Stream& data) {
    if (!secured) co_return Out<void>{};
    SSL* ssl = data.native_handle();
    if (!is_ip(options.host)) SSL_set_tlsext_host_name(ssl, options.host.c_str());
    if (session) SSL_set_session(ssl, session);
    // The group the control connection agreed on goes first, so that the
    // server takes the key share offered instead of asking for another.
    if (group > 0) {
      std::vector<int> groups{group};
      for (int g : {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1, NID_X448}) {
        if (g != group) groups.push_back(g);
      }
      SSL_set1_groups(ssl, groups.data(), static_cast<long>(groups.size()));
    }
    co_return co_await handshake(data, step());
  }

  // A transfer's start: the data connection, the command that starts the
  // transfer on it (125 or 150), and the data connection's handshake.
  asio::awaitable<Out<Data>> start_transfer(std::string_view verb, std::string_view arg) {
    auto data = co_await open_data();
    if (!data) co_return std::unexpected(data.error());
    auto started = co_await command(verb, arg, {125, 150});
    if (!started) co_return std::unexpected(started.error());
    auto secured = co_await secure_data(**data);
    if (!secured) co_return std::unexpected(secured.error());
    co_return std::move(*data);
  }

  // A transfer's end: the data connection is closed and the server's reply
  // must say the transfer is complete (226 or 250).
  asio::awaitable<Out<void>> end_transfer(Data& data) {
    std::error_code ignored;
    data->next_layer().close(ignored);
    data.reset();
    auto done = co_await reply();
    if (!done) co_return std::unexpected(done.error());
    if (done->code != 226 && done->code != 250)
      co_return std::unexpected(fail(Kind::reply, done->code));
    co_return Out<void>{};
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

bool Client::usable() const { return !impl_->broken; }

asio::awaitable<Out<std::unique_ptr<Client>>> Client::connect(ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl& c = *impl;
  if (!c.options.rejected) c.options.rejected = std::make_shared<Rejected>();
  SSL_CTX_set_min_proto_version(c.ctx.native_handle(), TLS1_2_VERSION);
  std::error_code ec;
  c.ctx.set_default_verify_paths(ec);
  c.ctx.set_verify_mode(asio::ssl::verify_peer);
  c.ctx.set_verify_callback(Verify{c.options.pin, c.options.rejected, c.options.host});

  c.control = std::make_unique<Stream>(ex, c.ctx);
  bool no_thread = false;
  co_await bounded(
      c.step(), dial_step(c.control->next_layer(), c.options.host, c.options.port, ec, no_thread),
      ec);
  if (no_thread) co_return std::unexpected(fail(Kind::thread));
  if (ec) co_return std::unexpected(from_io(ec));
  no_delay(c.control->next_layer());
  c.peer = c.control->next_layer().remote_endpoint(ec).address();
  if (ec) co_return std::unexpected(from_io(ec));
  auto greeting = co_await c.reply();
  if (!greeting) co_return std::unexpected(greeting.error());
  if (greeting->code != 220) co_return std::unexpected(fail(Kind::reply, greeting->code));
  if (c.options.tls) {
    auto auth = co_await c.command("AUTH", "TLS", {234});
    if (!auth) co_return std::unexpected(auth.error());
    SSL* ssl = c.control->native_handle();
    if (!is_ip(c.options.host)) SSL_set_tlsext_host_name(ssl, c.options.host.c_str());
    auto shaken = co_await handshake(*c.control, c.step());
    if (!shaken) co_return std::unexpected(shaken.error());
    c.secured = true;
    const int group = SSL_get_negotiated_group(ssl);
    if (group > 0 && (group & TLSEXT_nid_unknown) == 0) c.group = group;
    auto pbsz = co_await c.command("PBSZ", "0", {200});
    if (!pbsz) co_return std::unexpected(pbsz.error());
    auto prot = co_await c.command("PROT", "P", {200});
    if (!prot) co_return std::unexpected(prot.error());
    c.keep_session(ssl);
  }
  co_return std::unique_ptr<Client>(new Client(std::move(impl)));
}

asio::awaitable<Out<Reply>> Client::command(std::string_view verb, std::string_view arg, Codes ok) {
  co_return co_await impl_->command(verb, arg, ok);
}

asio::awaitable<Out<std::string>> Client::read_data(std::string_view verb, std::string_view arg,
                                                    std::size_t limit) {
  Impl& c = *impl_;
  co_return c.noted(co_await [](Impl& c, std::string_view verb, std::string_view arg,
                                std::size_t limit) -> asio::awaitable<Out<std::string>> {
    auto data = co_await c.start_transfer(verb, arg);
    if (!data) co_return std::unexpected(data.error());
    std::string out;
    std::vector<char> buf(65536);
    while (true) {
      std::error_code ec;
      const std::size_t n = co_await read_some(**data, c.secured, asio::buffer(buf), c.step(), ec);
      out.append(buf.data(), std::min(n, limit + 1 - std::min(out.size(), limit + 1)));
      if (out.size() > limit) co_return std::unexpected(fail(Kind::too_large));
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) break;
      if (ec) co_return std::unexpected(from_io(ec));
    }
    auto done = co_await c.end_transfer(*data);
    if (!done) co_return std::unexpected(done.error());
    co_return out;
  }(c, verb, arg, limit));
}

asio::awaitable<Out<void>> Client::write_data(std::string_view verb, std::string_view arg,
                                              const std::vector<std::uint8_t>& bytes) {
  Impl& c = *impl_;
  co_return c.noted(
      co_await [](Impl& c, std::string_view verb, std::string_view arg,
                  const std::vector<std::uint8_t>& bytes) -> asio::awaitable<Out<void>> {
        auto data = co_await c.start_transfer(verb, arg);
        if (!data) co_return std::unexpected(data.error());
        Stream& d = **data;
        std::error_code ec;
        co_await write_all(d, c.secured, asio::buffer(bytes), c.step(), ec);
        if (ec) {
          data->reset();
          // The server may have ended the transfer itself and said why on the
          // control connection (451 or 452 for a full disk): that answer names
          // the failure when it comes soon. A server that stopped taking the
          // bytes says nothing.
          if (ec == asio::error::timed_out) co_return std::unexpected(from_io(ec));
          std::optional<Failure> said;
          co_await at_most(c.close_wait(),
                           [](Impl& c, std::optional<Failure>& said) -> asio::awaitable<void> {
                             auto r = co_await c.reply();
                             if (r && r->code >= 400) said = fail(Kind::reply, r->code);
                           }(c, said));
          if (said) co_return std::unexpected(*said);
          co_return std::unexpected(from_io(ec));
        }
        // The end of the upload: TLS's closing alert, then the end of the TCP
        // stream; what the server still sends is read and dropped.
        if (c.secured) {
          co_await at_most(c.close_wait(), [](Stream& s) -> asio::awaitable<void> {
            std::error_code e;
            co_await s.async_shutdown(asio::redirect_error(kUse, e));
          }(d));
        }
        d.next_layer().shutdown(tcp::socket::shutdown_send, ec);
        co_await at_most(c.close_wait(), [](Stream& s) -> asio::awaitable<void> {
          std::array<char, 256> sink;
          for (int i = 0; i < 1000; ++i) {
            std::error_code e;
            co_await s.next_layer().async_read_some(asio::buffer(sink),
                                                    asio::redirect_error(kUse, e));
            if (e) break;
          }
        }(d));
        co_return co_await c.end_transfer(*data);
      }(c, verb, arg, bytes));
}

}  // namespace kestrin_remote::ftps
