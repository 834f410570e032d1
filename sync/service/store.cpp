#include "sync/service/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/file.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace json = kestrin::json;
namespace fs = std::filesystem;

namespace {
// Unknown keys may hold values of any shape; this bounds their nesting.
constexpr std::size_t kMaxDepth = 128;
constexpr std::uint64_t kMaxFileSize = std::uint64_t{64} << 20;
}  // namespace

std::string store_to_text(const Store& store) {
  // The record codec writes the keys in table order with their omissions;
  // the pretty writer then lays the same tree out.
  const std::string compact = json::to_json(store);
  auto tree = json::parse(compact, kMaxDepth);
  std::string out;
  if (tree) json::write_pretty(out, *tree);
  return out;
}

json::Result<Store> store_from_text(std::string_view text) {
  auto store = json::read<Store>(text, kMaxDepth);
  if (!store) return store;
  for (auto& share : store->shares) {
    std::sort(share.revoked.begin(), share.revoked.end());
    share.revoked.erase(std::unique(share.revoked.begin(), share.revoked.end()),
                        share.revoked.end());
  }
  return store;
}

Loaded load_store(const fs::path& data_dir, std::uint64_t now) {
  Loaded out;
  const fs::path path = data_dir / "sync.json";
  auto bytes = base::read_file(path, kMaxFileSize);
  if (!bytes && bytes.error().kind == base::IoKind::NotFound) return out;
  if (bytes) {
    auto store = store_from_text(base::as_text(*bytes));
    if (store) {
      out.store = std::move(*store);
      out.outcome = LoadOutcome::Read;
      return out;
    }
  }
  // The file holds pairings and shares that an empty store written over it
  // would lose: it goes aside under a name of its own, and the service
  // starts empty.
  auto aside = set_aside(data_dir, now);
  if (aside) {
    std::fprintf(stderr, "kestrin: %s could not be read; it was set aside as %s\n", path.c_str(),
                 aside->c_str());
    out.outcome = LoadOutcome::SetAside;
    out.aside = std::move(*aside);
  } else {
    std::fprintf(stderr, "kestrin: %s could not be read and could not be set aside (%s)\n",
                 path.c_str(), aside.error().message().c_str());
    out.outcome = LoadOutcome::Damaged;
  }
  return out;
}

std::expected<std::string, base::IoError> set_aside(const fs::path& data_dir, std::uint64_t now) {
  const fs::path path = data_dir / "sync.json";
  const fs::path aside = data_dir / ("sync.json.damaged-" + std::to_string(now));
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(base::IoError::last().context("set aside " + path.string()));
  }
  (void)base::sync_dir(data_dir);
  return aside.string();
}

std::expected<void, base::IoError> save_store(const fs::path& data_dir, const Store& store) {
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return std::unexpected(base::IoError::last().context(data_dir.string()));
    std::error_code ec;
    fs::create_directories(data_dir.parent_path(), ec);
    if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
    if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(base::IoError::last().context(data_dir.string()));
    }
  }
  const std::string text = store_to_text(store);
  base::WriteOptions options;
  options.mode = 0600;
  options.temp_prefix = "sync.tmp-";
  return base::replace_file(data_dir / "sync.json", base::as_bytes(text), options);
}

}  // namespace kestrin_sync::service
