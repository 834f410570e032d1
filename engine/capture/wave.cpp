/*
 * Prepares a batch of files and hands back one result per file, in item order. prepare_wave either
 * loops on the calling thread or chains WaveRun::start and finish; both routes go through
 * prepare_item, which opens the file and passes its descriptor on. Pool workers share one heap
 * State, each item filling its own slot, and settle must have waited for the job before that State
 * is read out or freed.
 */
#include "engine/capture/wave.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/pool.h"
#include "base/time.h"

namespace kestrin::vault {

namespace {

using capture::Prep;
using error::Error;
using error::Result;

Result<Prep> prepare_item(const WaveItem& item, std::int64_t now) {
  base::UniqueFd file;
  if (item.access) {
    auto opened = item.access->open(item.folder, item.path);
    if (!opened) return std::unexpected(Error::io(opened.error()));
    file = std::move(*opened);
  } else if (!item.folder.empty()) {
    auto opened = capture::open_source(item.folder, item.path, item.held.get());
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
  } else {
    if (auto f = capture::facts(item.path); !f) return std::unexpected(f.error());
    auto opened = base::open_fd(item.path, O_RDONLY);
    if (!opened) return std::unexpected(Error::io(opened.error()));
    file = std::move(*opened);
  }
  if (!item.sample_compress) {
    return capture::prepare_detached_opened(item.plan, item.node_id, std::move(file), now,
                                            item.generation, item.settings);
  }
  capture::CaptureSettings settings = item.settings;
  settings.compress = codec::worth_compressing(item.path, settings.spool);
  return capture::prepare_detached_opened(item.plan, item.node_id, std::move(file), now,
                                          item.generation, settings);
}

}  // namespace

struct WaveRun::State {
  std::vector<WaveItem> items;
  std::vector<std::optional<Result<Prep>>> slots;
  std::int64_t now = 0;
  std::int64_t started_ns = 0;
  std::atomic<std::int64_t> last_done_ns{0};
  base::WorkPool::Handle job;
};

WaveRun::WaveRun(std::unique_ptr<State> state) : state_(std::move(state)) {}

WaveRun::WaveRun(WaveRun&&) noexcept = default;

WaveRun& WaveRun::operator=(WaveRun&& other) noexcept {
  if (this != &other) {
    // Workers may still be writing into the old State, so its job is waited for before the State
    // is replaced.
    settle();
    state_ = std::move(other.state_);
  }
  return *this;
}

WaveRun::~WaveRun() { settle(); }

void WaveRun::settle() {
  // A moved-from run has no state and a settled one no job, so the destructor running after finish
  // has nothing to wait for.
  if (state_ && state_->job) {
    base::WorkPool::shared().wait(state_->job, false);
    state_->job.reset();
  }
}

WaveRun WaveRun::start(std::vector<WaveItem> items, unsigned threads, std::int64_t now) {
  auto state = std::make_unique<State>();
  state->items = std::move(items);
  state->slots.resize(state->items.size());
  state->now = now;
  state->started_ns = base::monotonic_ns();
  // Workers keep this raw pointer; it stays valid when the WaveRun is moved, since only the
  // unique_ptr changes hands.
  State* s = state.get();
  // The extra one stands for the caller, which waits without taking items: threads 4 passes 5.
  state->job = base::WorkPool::shared().start(s->items.size(), threads + 1, [s](std::size_t i) {
    try {
      s->slots[i].emplace(prepare_item(s->items[i], s->now));
    } catch (...) {
      // Left empty: reported as a capture that did not finish.
    }
    const std::int64_t t = base::monotonic_ns();
    // Keeps the latest finish time: with 70 stored, a worker at 50 stops at once, while one at 90
    // retries until it stores 90 or sees a time at least as late.
    std::int64_t seen = s->last_done_ns.load(std::memory_order_relaxed);
    while (seen < t && !s->last_done_ns.compare_exchange_weak(seen, t)) {
    }
  });
  return WaveRun(std::move(state));
}

std::vector<WaveItem>& WaveRun::items() { return state_->items; }

std::int64_t WaveRun::elapsed_ns() const {
  // last_done_ns is still 0 when no item has finished, as in an empty wave; the negative
  // difference then becomes 0.
  return std::max<std::int64_t>(0, state_->last_done_ns.load() - state_->started_ns);
}

std::vector<Result<Prep>> WaveRun::finish() {
  settle();
  std::vector<Result<Prep>> out;
  out.reserve(state_->slots.size());
  for (auto& slot : state_->slots) {
    if (slot)
      out.push_back(std::move(*slot));
    else
      out.push_back(std::unexpected(Error::damaged("a parallel capture did not finish")));
  }
  return out;
}

std::vector<Result<Prep>> prepare_wave(const std::vector<WaveItem>& items, unsigned threads,
                                       std::int64_t now) {
  // One item on 8 threads, or three items on 1, both give 1 and stay on this thread.
  if (std::min<std::size_t>(items.size(), threads) < 2) {
    std::vector<Result<Prep>> out;
    out.reserve(items.size());
    for (const WaveItem& item : items) out.push_back(prepare_item(item, now));
    return out;
  }
  return WaveRun::start(items, threads, now).finish();
}

}  // namespace kestrin::vault
