// Figures of a vault: per protected folder, per folder inside one, one level
// of a folder tree, and for the whole vault.

#include <cstdint>
#include <utility>
#include <vector>

#include "base/json.h"
#include "worker/serve_parts.h"

namespace kestrin_worker::serve {

namespace {

namespace json = kestrin::json;

// Designated initializers have to follow the order in which `FolderInfo` declares its fields, so
// reordering that struct means reordering this list. The path goes through `text_of`, so bytes
// that are not UTF-8 arrive replaced and the text may not lead back to the folder.
protocol::FolderInfo folder_info(const vault::FolderFigures& f) {
  return protocol::FolderInfo{
      .path = text_of(f.path),
      .label = f.label,
      .active = f.active,
      .files = f.files,
      .versions = f.versions,
      .raw_bytes = f.raw_bytes,
      .stored_bytes = f.stored_bytes,
      .deleted = f.deleted,
      .moved = f.moved,
      .last_captured_ns = f.last_captured_ns,
      .current_files = f.current_files,
      .current_bytes = f.current_bytes,
  };
}

// Keeps the vault's order and leaves nothing out, inactive folders included; the `active` field
// tells them apart.
std::vector<protocol::FolderInfo> folder_infos(const std::vector<vault::FolderFigures>& list) {
  std::vector<protocol::FolderInfo> out;
  out.reserve(list.size());
  for (const vault::FolderFigures& f : list) out.push_back(folder_info(f));
  return out;
}

// Builds the reply as JSON directly instead of through a protocol struct, so the key names written
// here are what the receiver reads. Renaming one changes the format without any compile error.
json::Value insights_value(const vault::VaultInsights& in) {
  json::Array days;
  for (const auto& d : in.days) {
    days.emplace_back(json::Object{{"date", json::Value(d.date)},
                                   {"versions", json::Value(d.versions)},
                                   {"raw_bytes", json::Value(d.raw_bytes)}});
  }
  json::Array extensions;
  for (const auto& x : in.extensions) {
    extensions.emplace_back(json::Object{{"extension", json::Value(x.extension)},
                                         {"files", json::Value(x.files)},
                                         {"stored_bytes", json::Value(x.stored_bytes)}});
  }
  // `saved_bytes` is derived here and never falls below 0: 1000 raw and 300 stored bytes give 700,
  // while 100 raw and 120 stored, where storage took more than the content, give 0. Both arrays
  // are moved in, so they must be complete by this point.
  return json::Object{
      {"files", json::Value(in.files)},
      {"versions", json::Value(in.versions)},
      {"raw_bytes", json::Value(in.raw_bytes)},
      {"stored_bytes", json::Value(in.stored_bytes)},
      {"saved_bytes",
       json::Value(in.raw_bytes > in.stored_bytes ? in.raw_bytes - in.stored_bytes : 0)},
      {"deleted", json::Value(in.deleted)},
      {"moved", json::Value(in.moved)},
      {"days", json::Value(std::move(days))},
      {"extensions", json::Value(std::move(extensions))},
  };
}

// The vault itself applies the offset and limit, unlike `list` in serve_browse.cpp, which pages
// over all files on its own. `total` and `more_folders` are passed on as the vault reports them.
Response level(const vault::Vault& v, const Request::Level& k) {
  auto view = v.level(fs::path(k.under), k.folders, k.offset, k.limit);
  if (!view) return failure(view.error());
  protocol::FolderLevel out;
  out.folders = folder_infos(view->folders);
  out.more_folders = view->more_folders;
  out.total = view->total;
  for (const vault::FileEntry& e : view->files) out.files.push_back(file_info(e));
  out.non_utf8 = view->non_utf8;
  return ok(std::move(out));
}

}  // namespace

// Takes the vault as const rather than the whole `Held`, so a kind answered here can call only
// const methods of the vault. One that changes the vault or needs the keys or the last tick
// belongs in another family.
std::optional<Response> figures_request(const vault::Vault& v, const Request& request) {
  switch (request.index()) {
    case kind<Request::Folders>: {
      auto list = v.folder_figures();
      if (!list) return failure(list.error());
      return ok(Reply::Folders{folder_infos(*list)});
    }
    case kind<Request::Subfolders>: {
      // Shares its reply kind with Folders, so a receiver has to know from its own request whether
      // the entries are protected folders or folders inside one.
      auto list = v.subfolders(fs::path(kind_of<Request::Subfolders>(request).under));
      if (!list) return failure(list.error());
      return ok(Reply::Folders{folder_infos(*list)});
    }
    case kind<Request::Level>:
      return level(v, kind_of<Request::Level>(request));
    case kind<Request::Insights>: {
      auto in = v.insights(kind_of<Request::Insights>(request).offset_min);
      if (!in) return failure(in.error());
      return ok(Reply::Insights{insights_value(*in)});
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kestrin_worker::serve
