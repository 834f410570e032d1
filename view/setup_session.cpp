// The server console's sign-in: the setup code, the password file, password
// hashing, sessions and the failure count with its lock-out.

#include <argon2.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/writer.h"
#include "view/http.h"
#include "view/setup.h"

namespace kestrin_view::setup {

namespace {

namespace fs = std::filesystem;
namespace json = kestrin::json;
using http::kJson;
using kestrin::base::IoKind;

// The entropy call hands out at most this many bytes at once.
constexpr std::size_t kRandomChunk = 256;
// A password file is a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t kMaxSetupFile = 64 * 1024;

constexpr std::string_view kTooMany = "too many attempts, wait a minute";
constexpr std::string_view kTooShort = "use at least 10 characters";

IoError no_random_source() { return IoError::custom(IoKind::Other, "no random source"); }

// Fills the whole buffer or reports an error, after which the buffer may be partly written. The
// loop is needed because one call may return fewer bytes than asked: 600 bytes are requested as
// 256, 256 and 88 when each request is met in full. A call interrupted by a signal is simply
// repeated.
std::expected<void, IoError> fill_random(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, std::min(size, kRandomChunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(no_random_source());
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Answer json_answer(int status, std::string body, std::optional<std::string> cookie = {}) {
  return {status, std::string(kJson), std::move(body), std::move(cookie)};
}

Answer fail(int status, std::string_view text) {
  return json_answer(status,
                     json::to_string(json::Value(json::Object{{"error", json::Value(text)}})));
}

Answer ok(std::optional<std::string> cookie = {}) {
  return json_answer(200, "{}", std::move(cookie));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Equal texts, looked at only after every byte has been compared.
bool same_code(std::string_view given, std::string_view code) {
  // This also keeps given[i] in range below, since the loop runs over the length of code.
  if (given.size() != code.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // XOR gives zero only for equal bytes, and OR keeps any difference seen so far, so the loop
    // has no early exit and diff ends at zero only if all bytes agree.
    diff |= static_cast<unsigned char>(given[i] ^ code[i]);
  }
  return diff == 0;
}

}  // namespace

// The count is in bytes and the text is twice as long: 4 gives the 8 digits of the setup code, 32
// gives the 64 digits session_of insists on.
std::expected<std::string, IoError> random_hex(std::size_t count) {
  std::vector<std::uint8_t> raw(count);
  if (auto r = fill_random(raw.data(), raw.size()); !r) return std::unexpected(r.error());
  std::string text = kestrin::base::to_hex(kestrin::base::ByteView(raw.data(), raw.size()));
  // The hex text carries the same secret onward, so the raw bytes are cleared before their memory
  // is given back.
  kestrin::base::wipe(raw.data(), raw.size());
  return text;
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, whose top two bits are
// 10. The two bytes C3 A9 of an accented e count once: C3 masks to C0, A9 masks to 80. The text is
// not checked for being valid UTF-8.
std::size_t scalar_count(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Draws a fresh salt for each call, so the same password gives a different text every time. The
// result holds the salt and parameters along with the hash, which is all password_matches needs.
std::expected<std::string, std::string> hash_password(std::string_view password) {
  std::uint8_t salt[kSaltBytes];
  if (!fill_random(salt, sizeof salt)) return std::unexpected(std::string("no random source"));
  std::string encoded(argon2_encodedlen(kArgonPasses, kArgonMemoryKiB, kArgonLanes, kSaltBytes,
                                        kArgonOutput, Argon2_id),
                      '\0');
  const int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(),
                                       password.size(), salt, sizeof salt, kArgonOutput,
                                       encoded.data(), encoded.size());
  kestrin::base::wipe(salt, sizeof salt);
  if (rc != ARGON2_OK) return std::unexpected(std::string("cannot hash the password"));
  // The buffer was sized for a C string with its terminator; cutting at the first NUL keeps that
  // byte out of the saved JSON and out of later comparisons.
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

bool password_matches(std::string_view password, const std::string& hash) {
  // Only our own kind of hash is checked; the parameters come from the text.
  if (!hash.starts_with("$argon2id$")) return false;
  // Any other result, including a hash text that cannot be decoded, counts as no match.
  return argon2id_verify(hash.c_str(), password.data(), password.size()) == ARGON2_OK;
}

// Tells "no password yet" from "cannot tell". A missing file, or an object whose password is
// absent or null, gives an empty optional and so leads to first-time setup. An unreadable or
// malformed file is an error, which makes make() fail instead of offering setup again over an
// existing password.
std::expected<std::optional<std::string>, IoError> load(const fs::path& file) {
  auto bytes = kestrin::base::read_file(file, kMaxSetupFile);
  if (!bytes) {
    if (bytes.error().kind == IoKind::NotFound) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto value = json::parse(text, 64);
  if (!value) return std::unexpected(IoError::custom(IoKind::InvalidData, value.error().message()));
  if (value->as_object() == nullptr) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "the password file is not an object"));
  }
  const json::Value* password = value->find("password");
  if (password == nullptr || password->is_null()) return std::optional<std::string>();
  if (password->as_string() == nullptr) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "the password is not text"));
  }
  return std::optional<std::string>(*password->as_string());
}

// With no hash this writes an empty object, which load() reads back as no password set.
std::expected<void, IoError> save(const fs::path& file, const std::optional<std::string>& hash) {
  json::Object object;
  if (hash) object.push_back({"password", json::Value(*hash)});
  std::string text;
  json::write_pretty(text, json::Value(std::move(object)));
  kestrin::base::WriteOptions options;
  // Read and write for the owner alone, because the file carries the password hash.
  options.mode = 0600;
  options.temp_prefix = ".setup.json.tmp-";
  return kestrin::base::replace_file(
      file,
      kestrin::base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      options);
}

// Walks the cookie header piece by piece and returns the token text only. Whether that token
// belongs to a live session is for signed_in to decide.
std::optional<std::string> session_of(const Request& request) {
  auto header = request.header("cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    const std::string_view piece = http::trim(rest.substr(0, semi));
    // Moved on before the name check, so the continue below cannot meet the same piece again.
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.substr(0, eq) != kCookieName) continue;
    const std::string_view value = piece.substr(eq + 1);
    // The first cookie with our name decides: a malformed value ends the search even if another
    // one follows.
    if (value.size() != 64 || !std::all_of(value.begin(), value.end(), is_hex)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// The options parameter has been moved from by the time the later members are set, so they read
// options_ instead. This relies on options_ being declared ahead of setup_file_ and port_ in the
// class, as members are initialised in declaration order.
Setup::Setup(Private, Options options, std::optional<std::string> hash, std::string code)
    : options_(std::move(options)),
      setup_file_(options_.sync_data_folder / kSetupFile),
      code_(std::move(code)),
      port_(options_.port) {
  state_.hash = std::move(hash);
}

// Loads the password before drawing the code, and either failure means no Setup at all. The code
// is drawn even when a password exists, and save() never writes it, so each start has a new one.
std::expected<std::shared_ptr<Setup>, IoError> Setup::make(Options options) {
  auto hash = load(options.sync_data_folder / kSetupFile);
  if (!hash) return std::unexpected(hash.error());
  auto code = random_hex(4);
  if (!code) return std::unexpected(code.error());
  return std::make_shared<Setup>(Private{}, std::move(options), std::move(*hash), std::move(*code));
}

// An error from make() is returned as it is, with nothing announced.
std::expected<std::shared_ptr<Setup>, IoError> Setup::open(Options options) {
  auto setup = make(std::move(options));
  if (setup) (*setup)->announce();
  return setup;
}

void Setup::announce() {
  if (options_.out == nullptr) return;
  bool set_up = false;
  {
    // Held just for this look at the state; the output has its own mutex, so a slow write does not
    // hold up sign-ins.
    std::lock_guard lock(mutex_);
    set_up = state_.hash.has_value();
  }
  std::string pages;
  for (const std::string& address : page_addresses()) {
    if (!pages.empty()) pages += ", ";
    pages += "http://" + address + ":" + std::to_string(port_) + "/";
  }
  // Where the console is, at every start; the setup code only while no
  // password is set.
  std::string line = "setup page: " + pages + " \u2014 ";
  line += set_up ? std::string("sign in with the console's password")
                 : "first-time setup code " + code_;
  std::lock_guard lock(out_mutex_);
  (void)options_.out->write(line + "\n");
}

// A clock given in the options replaces the steady one for lock-outs and session ages alike, so
// both can be driven by hand.
std::chrono::steady_clock::time_point Setup::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// The caller must hold mutex_. A client already in the table keeps its own entry; a new one that
// finds the table full even after the sweep is counted in state_.shared, together with the others
// in that position. The table therefore never grows past kMaxClients.
Setup::Attempts& Setup::attempts_of(std::string_view client) {
  auto& table = state_.attempts;
  if (auto it = table.find(client); it != table.end()) return it->second;
  if (table.size() >= kMaxClients) {
    // Entries that hold nothing any more go first: no failure and no check
    // under way, or a lock-out that has ended (which clears the count).
    const auto at = now();
    std::erase_if(table, [at](const auto& entry) {
      const Attempts& a = entry.second;
      // login and change_password keep a pointer to such an entry while the mutex is released, so
      // erasing it would leave them with a dangling pointer.
      if (a.checking > 0) return false;
      return a.failures == 0 || (a.locked_until && at >= *a.locked_until);
    });
  }
  if (table.size() >= kMaxClients) return state_.shared;
  return table.try_emplace(std::string(client)).first->second;
}

// Needs mutex_ held. It may erase the entry that attempts refers to, so callers must not use the
// reference afterwards.
void Setup::clear_failures(std::string_view client, Attempts& attempts) {
  attempts.failures = 0;
  attempts.locked_until.reset();
  // Another check on this entry still holds a pointer to it, so only the count is cleared and the
  // entry stays.
  if (attempts.checking > 0) return;
  // The address is compared because attempts may be state_.shared, which is not in the table; an
  // entry found under the same client would then be a different one and must be left alone.
  if (auto it = state_.attempts.find(client);
      it != state_.attempts.end() && &it->second == &attempts) {
    state_.attempts.erase(it);
  }
}

// Gives the refusal to send, or nothing if the attempt may go on. Needs mutex_ held, since it also
// clears a lock-out that has run its time, letting the client start again from zero.
std::optional<Answer> Setup::locked_out(Attempts& attempts,
                                        std::chrono::steady_clock::time_point at) {
  if (attempts.locked_until) {
    if (at < *attempts.locked_until) return fail(429, kTooMany);
    attempts.locked_until.reset();
    attempts.failures = 0;
  }
  // Checks still running count as failures until they are known not to be.
  if (attempts.failures + attempts.checking >= kMaxFailures) return fail(429, kTooMany);
  return std::nullopt;
}

// Returns true only for the failure that starts a lock-out, so the log mentions it once. A
// lock-out already set is not extended.
bool Setup::count_failure(Attempts& attempts) {
  attempts.failures += 1;
  if (attempts.failures < kMaxFailures || attempts.locked_until) return false;
  attempts.locked_until = now() + kLockOut;
  return true;
}

// Called after mutex_ has been released, so writing the log never blocks the session state.
void Setup::note_failure(std::string_view client, std::string_view what, bool locked) {
  if (options_.out == nullptr) return;
  std::string message = "console: ";
  message += what;
  message += " from ";
  message += client.empty() ? std::string_view("an unknown address") : client;
  if (locked) message += ", locked out for a minute";
  std::lock_guard lock(out_mutex_);
  kestrin::base::write_stamped(*options_.out, message);
}

Answer Setup::first_setup(std::string_view client, std::string_view code,
                          std::string_view password) {
  // Held through hashing and saving, so of two requests with the right code only one can set the
  // password; the other then finds a hash and gets 409.
  std::unique_lock lock(mutex_);
  if (state_.hash) return fail(409, "already set up");
  Attempts& attempts = attempts_of(client);
  // Comes before the code is compared, so during a lock-out even the right code is refused.
  if (auto refused = locked_out(attempts, now())) return *refused;
  if (!same_code(http::trim(code), code_)) {
    const bool locked = count_failure(attempts);
    lock.unlock();
    note_failure(client, "wrong setup code", locked);
    return fail(403, "the setup code is not right (it is in the server's log)");
  }
  // Checked after the code, so someone without the code learns nothing here, and a short password
  // is not counted as a failure.
  if (scalar_count(password) < kMinPassword) return fail(400, kTooShort);
  auto hash = hash_password(password);
  if (!hash) return fail(500, hash.error());
  // Set in memory first and taken back if the save fails, so setup can be tried again and the
  // console never runs on a password that is not on disk.
  state_.hash = std::move(*hash);
  if (!save(setup_file_, state_.hash)) {
    state_.hash.reset();
    return fail(500, "cannot save the password");
  }
  clear_failures(client, attempts);
  // new_session() locks mutex_ itself, so it must be free by then.
  lock.unlock();
  return new_session();
}

// Works in three steps: admit the attempt under the lock, verify without it because hashing is
// slow, then settle the count under the lock again.
Answer Setup::login(std::string_view client, std::string_view password) {
  std::string hash;
  Attempts* attempts = nullptr;
  {
    std::lock_guard lock(mutex_);
    attempts = &attempts_of(client);
    if (auto refused = locked_out(*attempts, now())) return *refused;
    if (!state_.hash) return fail(409, "set a password first");
    // A copy, because change_password may replace the stored hash while the lock is released.
    hash = *state_.hash;
    // Reserves a place against the limit and keeps the entry from being erased until the result is
    // in.
    ++attempts->checking;
  }
  const bool right = password_matches(password, hash);
  bool locked = false;
  {
    std::lock_guard lock(mutex_);
    // Lowered before clear_failures, which would otherwise see a check under way and keep the
    // entry.
    --attempts->checking;
    if (right) {
      clear_failures(client, *attempts);
    } else {
      locked = count_failure(*attempts);
    }
  }
  if (!right) {
    note_failure(client, "wrong password", locked);
    return fail(403, "wrong password");
  }
  return new_session();
}

Answer Setup::change_password(std::string_view client, std::string_view current,
                              std::string_view password) {
  // Refused before anything is reserved, so a short new password costs no attempt.
  if (scalar_count(password) < kMinPassword) return fail(400, kTooShort);
  std::optional<std::string> previous;
  Attempts* attempts = nullptr;
  {
    std::lock_guard lock(mutex_);
    attempts = &attempts_of(client);
    if (auto refused = locked_out(*attempts, now())) return *refused;
    previous = state_.hash;
    ++attempts->checking;
  }
  // With no password set there is nothing to match, and the attempt is counted as a failure.
  const bool right = previous && password_matches(current, *previous);
  bool locked = false;
  {
    std::lock_guard lock(mutex_);
    --attempts->checking;
    if (!right) locked = count_failure(*attempts);
  }
  if (!right) {
    note_failure(client, "wrong current password", locked);
    return fail(403, "the current password is not right");
  }
  auto hash = hash_password(password);
  if (!hash) return fail(500, hash.error());
  std::lock_guard lock(mutex_);
  // Read again rather than taken from previous, since another change may have finished while the
  // lock was released; a failed save must restore the latest hash.
  const std::optional<std::string> before = state_.hash;
  state_.hash = std::move(*hash);
  if (!save(setup_file_, state_.hash)) {
    state_.hash = before;
    return fail(500, "cannot save the password");
  }
  // Looked up afresh: once checking was lowered, the earlier entry could have been erased, so the
  // old pointer may no longer be valid.
  clear_failures(client, attempts_of(client));
  return ok();
}

// The caller must not hold mutex_. The cookie text is built before the token is moved into the
// table, and its Max-Age uses the same kSessionLife that signed_in enforces.
Answer Setup::new_session() {
  auto token = random_hex(32);
  if (!token) return fail(500, "no random source");
  const std::string cookie = std::string(kCookieName) + "=" + *token +
                             "; Max-Age=" + std::to_string(kSessionLife.count()) +
                             "; Path=/; HttpOnly; SameSite=Strict";
  {
    std::lock_guard lock(mutex_);
    state_.sessions.emplace(std::move(*token), now());
  }
  return ok(cookie);
}

// Drops expired sessions before looking up the token, so an old one cannot match. Age runs from
// sign-in, as use does not renew it, and a session whose age reaches kSessionLife exactly is
// already over.
bool Setup::signed_in(const Request& request) {
  const auto token = session_of(request);
  if (!token) return false;
  std::lock_guard lock(mutex_);
  const auto at = now();
  std::erase_if(state_.sessions, [at](const auto& session) {
    return std::chrono::duration_cast<std::chrono::seconds>(at - session.second) >= kSessionLife;
  });
  return state_.sessions.contains(*token);
}

Answer Setup::logout(const Request& request) {
  if (const auto token = session_of(request)) {
    std::lock_guard lock(mutex_);
    state_.sessions.erase(*token);
  }
  // Sent whether or not a session was found. Max-Age=0 makes the browser drop the cookie, but only
  // if name and path match those set in new_session(), so this literal must follow kCookieName.
  return ok("kss=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
}

}  // namespace kestrin_view::setup
