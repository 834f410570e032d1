// Protection and capture: which folders a vault protects, the watcher's
// hints about changed and vanished paths, reconciling a folder, and the
// capture step itself.

#include <cstdint>
#include <utility>

#include "worker/serve_parts.h"

namespace kestrin_worker::serve {

namespace {

// `pending` comes from the caller, who reads it after the tick, so it tells what is still waiting
// once the captures are done.
protocol::TickInfo tick_info(const vault::TickReport& t, std::uint64_t pending) {
  protocol::TickInfo out;
  out.captured = t.revisions;
  out.unchanged = t.unchanged;
  out.deferred = t.deferred;
  out.requeued = t.requeued;
  out.failed = t.failed;
  for (const auto& [word, n] : t.failed_by) out.failed_by[word] = n;
  out.evicted = t.evicted;
  out.cap_exceeded = t.cap_exceeded;
  out.skipped_empty = t.skipped_empty;
  out.skipped_online = t.skipped_online;
  out.paused_low_disk = t.paused_low_disk;
  out.pending = pending;
  return out;
}

// Answers with 1 when a deletion was noted and with 0 when there was nothing to note. A path
// outside the vault's folders is therefore no error, and the watcher's hints need no checking
// beforehand.
Response gone(vault::Vault& v, const Request::Gone& k) {
  const fs::path path(k.path);
  std::uint64_t recorded = 0;
  if (auto located = v.locate_in(path, true)) {
    auto node = v.resolve_existing(located->first, located->second);
    if (!node) return failure(node.error());
    // Two layers are unwrapped here: the check above caught a failed lookup, while an empty inner
    // value means the path has no node, which leaves `recorded` at 0.
    if (*node) {
      auto noted = v.note_deleted(**node, now_or_clock(k.now_ns));
      if (!noted) return failure(noted.error());
      recorded = *noted ? 1 : 0;
    }
  }
  return ok(Reply::Gone{recorded});
}

}  // namespace

// Hint and Reconcile put paths into the vault's queue and Tick carries out the capture, so a reply
// to either of the first two does not mean that anything was captured yet.
std::optional<Response> capture_request(Held& held, const Request& request) {
  vault::Vault& v = held.vault;
  switch (request.index()) {
    // `set_frozen` is called without a result to check, so this kind always answers Done.
    case kind<Request::SetFrozen>:
      v.set_frozen(kind_of<Request::SetFrozen>(request).frozen);
      return ok(Reply::Done{});
    case kind<Request::Protect>: {
      auto id = v.protect(fs::path(kind_of<Request::Protect>(request).folder));
      if (!id) return failure(id.error());
      return ok(Reply::Protected{*id});
    }
    case kind<Request::Unprotect>: {
      auto was = v.unprotect(fs::path(kind_of<Request::Unprotect>(request).folder));
      if (!was) return failure(was.error());
      return ok(Reply::Unprotected{*was});
    }
    case kind<Request::ForgetFolder>: {
      auto report = v.forget_folder(fs::path(kind_of<Request::ForgetFolder>(request).folder));
      if (!report) return failure(report.error());
      return ok(Reply::Forgotten{report->found, report->versions, report->freed_bytes});
    }
    case kind<Request::Hint>: {
      const auto& k = kind_of<Request::Hint>(request);
      // A time given in the request takes the place of the clock, which lets a caller control the
      // time the vault works with. Reconcile, Gone and Tick do the same.
      auto queued = v.queue_path(fs::path(k.path), now_or_clock(k.now_ns), false);
      if (!queued) return failure(queued.error());
      return ok(Reply::Hinted{*queued});
    }
    case kind<Request::Gone>:
      return gone(v, kind_of<Request::Gone>(request));
    case kind<Request::Reconcile>: {
      const auto& k = kind_of<Request::Reconcile>(request);
      auto queued = v.reconcile(fs::path(k.folder), now_or_clock(k.now_ns));
      if (!queued) return failure(queued.error());
      // `pending` is read after the reconcile, so it includes paths which that call has just
      // queued.
      return ok(Reply::Reconciled{*queued, 0, v.pending()});
    }
    case kind<Request::Tick>: {
      // Baselines are held by the sync service's first round; this build
      // captures those folders like any other.
      auto report = v.tick(now_or_clock(kind_of<Request::Tick>(request).now_ns));
      // Returning here leaves `held.last_tick` as it was, so after a failed tick the status still
      // shows the last one that succeeded.
      if (!report) return failure(report.error());
      protocol::TickInfo info = tick_info(*report, v.pending());
      // Must come before the move into the reply below. This copy outlives the request and is what
      // a later Status request reports as the last tick.
      held.last_tick = info;
      // A whole job running here says how far it got, should this process
      // end before it does.
      backup_keep_mark();
      return ok(std::move(info));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kestrin_worker::serve
