#include "sync/ondemand/swarm.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "sync/msg/wire.h"
#include "sync/transfer/fetch.h"
#include "sync/transfer/incoming.h"

namespace kestrin_sync::ondemand {

namespace fs = std::filesystem;
using kestrin::base::IoError;
using kestrin::base::IoKind;
using service::Msg;

namespace {

std::unexpected<IoError> fail(IoKind kind, std::string_view text) {
  return std::unexpected(IoError::custom(kind, std::string(text)));
}

bool same_blocks(const blocks::Manifest& a, const blocks::Manifest& b) {
  return a.s == b.s && a.h == b.h && a.b == b.b;
}

bool cached(const blocks::BlockCache& cache, const std::string& hash) {
  const auto p = cache.path(hash);
  struct stat st {};
  return p && ::stat(p->c_str(), &st) == 0;
}

}  // namespace

Swarm::Swarm(Swarm&&) noexcept = default;
Swarm& Swarm::operator=(Swarm&& other) noexcept {
  if (this != &other) {
    close();
    manifest_ = std::move(other.manifest_);
    cache_ = std::move(other.cache_);
    slots_ = std::move(other.slots_);
    progress_ = std::move(other.progress_);
    on_traffic_ = std::move(other.on_traffic_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}
Swarm::~Swarm() { close(); }

Result<Swarm> Swarm::create(std::vector<std::pair<Source, blocks::Manifest>> sources,
                            std::string_view h, std::uint64_t s, fs::path cache,
                            std::shared_ptr<Progress> progress, OnTraffic on_traffic) {
  Swarm swarm;
  swarm.cache_ = blocks::BlockCache(std::move(cache));
  swarm.progress_ = progress ? std::move(progress) : std::make_shared<Progress>();
  swarm.on_traffic_ = std::move(on_traffic);
  bool have = false;
  for (auto& [source, m] : sources) {
    // A source left out here is dropped with the vector, closing its link.
    if (!blocks::check(m, h, s)) continue;
    if (!have) {
      swarm.manifest_ = std::move(m);
      have = true;
    } else if (!same_blocks(m, swarm.manifest_)) {
      continue;
    }
    auto slot = std::make_unique<Slot>();
    slot->source.emplace(std::move(source));
    swarm.slots_.push_back(std::move(slot));
  }
  if (!have) return fail(IoKind::NotFound, kNoHolder);
  swarm.progress_->total = swarm.manifest_.b.size();
  swarm.progress_->sources = swarm.slots_.size();
  return swarm;
}

std::vector<std::uint32_t> Swarm::fetch_batch(Source& source,
                                              const std::vector<std::uint32_t>& batch) {
  auto rest = [&](std::size_t k) {
    return std::vector<std::uint32_t>(batch.begin() + static_cast<std::ptrdiff_t>(k), batch.end());
  };
  if (!service::send(source.channel, Msg::GetBlocks{batch})) return batch;
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const std::uint32_t index = batch[k];
    if (index >= manifest_.b.size()) return rest(k);
    const blocks::Block& block = manifest_.b[index];
    auto m = service::recv(source.channel);
    if (!m) return rest(k);
    const auto* b = m->get_if<Msg::Block>();
    if (b == nullptr || b->i != index) return rest(k);
    auto data = transfer::recv_raw(source.channel, std::uint64_t{block.n} + transfer::kBlockSlack);
    if (!data) return rest(k);
    auto bytes = blocks::decode(b->z, *data, block);
    if (!bytes) return rest(k);
    if (!cache_.put(block.h, *bytes)) return rest(k);
    progress_->done += 1;
    progress_->bytes += data->size();
    if (on_traffic_) on_traffic_(source.id, data->size());
  }
  return {};
}

Result<void> Swarm::fetch(const std::vector<std::uint32_t>& indices) {
  std::deque<std::uint32_t> queue;
  for (std::uint32_t i : indices) {
    if (i < manifest_.b.size() && cached(cache_, manifest_.b[i].h)) continue;
    queue.push_back(i);
  }
  progress_->done += indices.size() - queue.size();
  if (queue.empty()) return {};

  // A device ends only once the queue is empty and no other device has a
  // batch in flight: a batch that fails comes back to the queue and must
  // find a device still there to take it.
  std::mutex mu;
  std::condition_variable changed;
  std::size_t in_flight = 0;
  auto work = [&](Slot& slot) {
    std::lock_guard hold(slot.mu);
    if (!slot.source) return;
    std::unique_lock lock(mu);
    while (true) {
      changed.wait(lock, [&] { return !queue.empty() || in_flight == 0; });
      if (queue.empty()) return;
      std::vector<std::uint32_t> batch;
      while (!queue.empty() && batch.size() < kSwarmBatch) {
        batch.push_back(queue.front());
        queue.pop_front();
      }
      ++in_flight;
      lock.unlock();
      auto missed = fetch_batch(*slot.source, batch);
      lock.lock();
      --in_flight;
      if (!missed.empty()) {
        queue.insert(queue.end(), missed.begin(), missed.end());
        slot.source.reset();
        progress_->sources -= 1;
        changed.notify_all();
        return;
      }
      changed.notify_all();
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(slots_.size());
  for (auto& slot : slots_) {
    try {
      threads.emplace_back(work, std::ref(*slot));
    } catch (const std::system_error&) {
      break;  // the devices already started take the whole queue
    }
  }
  for (auto& t : threads) t.join();
  // Every link that could have taken the rest is gone.
  if (!queue.empty()) return fail(IoKind::BrokenPipe, kStoppedAnswering);
  return {};
}

void Swarm::close() {
  for (auto& slot : slots_) {
    std::lock_guard hold(slot->mu);
    if (!slot->source) continue;
    (void)service::send(slot->source->channel, Msg::Bye{});
    slot->source.reset();
  }
}

Result<std::string> Swarm::assemble(const fs::path& root, const folder::Entry& entry,
                                    std::string_view local_hash, std::string_view conflict_label) {
  auto incoming = transfer::Incoming::start(root, entry.p);
  if (!incoming) return std::unexpected(incoming.error());
  for (const auto& block : manifest_.b) {
    auto bytes = cache_.get(block.h);
    if (!bytes) return fail(IoKind::NotFound, kBlockMissing);
    if (auto r = incoming->write(*bytes); !r) return std::unexpected(r.error());
  }
  return incoming->finish(entry, local_hash, conflict_label);
}

}  // namespace kestrin_sync::ondemand
