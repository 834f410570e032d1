// A vault's settings and folder labels, the compression measurement and
// recompression and key export; the remote backup kinds are answered in
// serve_backup.cpp.

#include <cstdint>
#include <utility>

#include "base/bytes.h"
#include "base/secret.h"
#include "worker/serve_parts.h"

namespace kestrin_worker::serve {

namespace {

// Lower-case hexadecimal of secret bytes, written straight into a wiped text.
kestrin::base::SecretString secret_hex(kestrin::base::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  kestrin::base::SecretString out;
  // Each byte gives exactly two digits, so the text has its full size before the first secret
  // digit goes in and need not grow, which could leave a copy behind in a released buffer.
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half goes first: 0x3f gives '3' (index 3), then 'f' (index 15).
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Answers both GetSettings and a successful SetSettings, so a change is confirmed with what the
// vault then holds rather than with an echo of the request. The values are matched by position, so
// their order must follow `SettingsInfo`.
Response settings_of(const vault::Vault& v) {
  const vault::VaultSettings s = v.settings();
  return ok(protocol::SettingsInfo{s.max_revisions, s.max_age_days, s.cap_percent, s.level,
                                   s.exclusions, s.method});
}

Response measure(vault::Vault& v) {
  auto m = v.measure();
  if (!m) return failure(m.error());
  protocol::MeasureInfo out;
  out.cores = m->cores;
  out.threads = m->threads;
  out.sample_bytes = m->sample_bytes;
  out.sample_files = m->sample_files;
  out.media_files = m->media_files;
  for (const auto& t : m->levels)
    out.levels.push_back(protocol::LevelInfo{t.level, t.kib_per_s, t.stored_permille});
  out.recommended = m->recommended;
  return ok(std::move(out));
}

// The store is made for this one call from the kind held with the vault's keys, and stays alive
// until the export is done.
Response export_key(Held& held, const Request::ExportKey& k) {
  const auto store = key_store(held.keys.store);
  auto file = kestrin::namekey::export_key(held.vault.dir(), backup_of(held.keys), *store,
                                           k.password.view());
  if (!file) return failure(file.error());
  Reply::KeyFile out;
  out.hex = secret_hex(*file);
  // The raw key bytes are overwritten once their hexadecimal form exists and before the buffer is
  // released on return. Wiping earlier would destroy what `secret_hex` reads.
  kestrin::base::wipe(file->data(), file->size());
  return ok(std::move(out));
}

}  // namespace

// Unlike the other families this one hands unknown kinds on to `backup_request`, so nullopt comes
// back only when that has no answer either.
std::optional<Response> settings_request(Held& held, const Request& request) {
  vault::Vault& v = held.vault;
  switch (request.index()) {
    case kind<Request::SetLabel>: {
      const auto& k = kind_of<Request::SetLabel>(request);
      auto r = v.set_label(fs::path(k.folder), k.label);
      if (!r) return failure(r.error());
      return ok(Reply::Done{});
    }
    case kind<Request::GetSettings>:
      return settings_of(v);
    case kind<Request::SetSettings>: {
      const protocol::SettingsInfo& s = kind_of<Request::SetSettings>(request).settings;
      // Replaces all six settings at once, again by position. A caller who wants to change one
      // must send the current values of the others along.
      auto r = v.set_settings(vault::VaultSettings{s.max_revisions, s.max_age_days, s.cap_percent,
                                                   s.level, s.exclusions, s.method});
      if (!r) return failure(r.error());
      return settings_of(v);
    }
    case kind<Request::Measure>:
      return measure(v);
    case kind<Request::Recompress>: {
      const auto& k = kind_of<Request::Recompress>(request);
      // A request without a folder stays an empty optional instead of becoming an empty path, so
      // the vault can tell the two apart.
      const std::optional<fs::path> under =
          k.under ? std::optional<fs::path>(fs::path(*k.under)) : std::nullopt;
      auto r = v.recompress(under, k.after, k.max_bytes);
      if (!r) return failure(r.error());
      return ok(protocol::RecompressInfo{r->total, r->done, r->rewritten, r->failed,
                                         r->bytes_before, r->bytes_after, r->next});
    }
    case kind<Request::ExportKey>:
      return export_key(held, kind_of<Request::ExportKey>(request));
    default:
      return backup_request(held, request);
  }
}

}  // namespace kestrin_worker::serve
