// The host requests that look at the files of shared folders: the listing
// of a folder, searches, one file's information and archives of a shared
// folder. Each answers the service's own result as JSON.

#include <string>
#include <utility>

#include "base/utf8.h"
#include "host/sync_service.h"
#include "sync/archive/archive.h"
#include "sync/search/search.h"
#include "sync/service/service.h"
#include "sync/service/views.h"
#include "worker/protocol/host_request.h"

namespace kestrin_host {

namespace {

namespace json = kestrin::json;
namespace svc = kestrin_sync::service;
using kestrin::base::IoError;
using kestrin::base::IoKind;
using protocol::HostRequest;
using Viewed = std::expected<json::Value, IoError>;

// Most hits a search request answers.
constexpr std::size_t kSearchLimit = 200;
// Most hits a find request answers, handed to the service as the last argument of `find`.
constexpr std::size_t kFindLimit = 500;

// Passes a failure on unchanged and otherwise picks the conversion at compile time: the result's
// own `to_json` where it has one, else the service's free `to_json`, which needs an overload for
// that type.
template <class T>
Viewed as_json(const std::expected<T, IoError>& got) {
  if (!got) return std::unexpected(got.error());
  if constexpr (requires { got->to_json(); }) {
    return got->to_json();
  } else {
    return svc::to_json(*got);
  }
}

}  // namespace

// Each case reads the request's members as the type that belongs to its kind, so a case label and
// its `get` must change together. Failures go back as plain IoErrors.
std::expected<json::Value, IoError> file_view(SyncService& s, const HostRequest& r) {
  using H = HostRequest;
  using K = HostRequest::Kind;
  switch (r.kind()) {
    case K::SyncFiles:
      return as_json(s.files(r.get<H::SyncFiles>().share));
    case K::SyncSearch: {
      const auto& q = r.get<H::SyncSearch>();
      return as_json(s.search(q.query, q.share, kSearchLimit));
    }
    case K::SyncFind: {
      const auto& q = r.get<H::SyncFind>();
      std::string text;
      // `filter_from_json` reads text while the request holds a parsed value, so the filter is
      // written out first. One it rejects ends as InvalidInput before the service is asked.
      json::write(text, q.filter);
      auto filter = kestrin_sync::search::filter_from_json(text);
      if (!filter)
        return std::unexpected(IoError::custom(IoKind::InvalidInput, filter.error().message()));
      return as_json(s.find(*filter, q.shares, q.device, kFindLimit));
    }
    case K::SyncFileInfo: {
      const auto& q = r.get<H::SyncFileInfo>();
      return as_json(s.file_info(q.share, q.p));
    }
    case K::SyncArchive: {
      const auto& q = r.get<H::SyncArchive>();
      auto listing = s.archive_list(q.share, q.p);
      if (!listing) return std::unexpected(listing.error());
      // The archive module writes its listing as JSON text, which is parsed back to give the same
      // kind of value as the other cases.
      auto v = json::parse(kestrin_sync::archive::to_json(*listing), 8);
      if (!v) return std::unexpected(IoError::custom(IoKind::Other, v.error().message()));
      return std::move(*v);
    }
    case K::SyncArchiveOpen: {
      const auto& q = r.get<H::SyncArchiveOpen>();
      auto path = s.archive_open(q.share, q.p, q.entry);
      if (!path) return std::unexpected(path.error());
      // A native path need not be valid UTF-8 but a JSON string must be, hence the lossy
      // conversion.
      return json::Value(json::Object{{"path", kestrin::base::lossy_utf8(path->native())}});
    }
    default:
      // Any kind without a case above ends here, so a new file view needs its own case.
      return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a file view request"));
  }
}

}  // namespace kestrin_host
