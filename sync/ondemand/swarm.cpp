#include "sync/ondemand/swarm.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "sync/msg/wire.h"
#include "sync/transfer/fetch.h"
#include "sync/transfer/incoming.h"

namespace kestrin_sync::ondemand {

namespace fs = std::filesystem;
using kestrin::base::Bytes;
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

// Where each block of a whole-file fetch is.
enum class Swarm::Have : std::uint8_t { Wanted, Ahead, Cached };

struct Swarm::Run {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::uint32_t> queue;
  std::size_t in_flight = 0;
  std::size_t live = 0;  // device threads not yet ended
  // A writer takes the blocks in turn and may put one back in the queue:
  // until it is done, no device thread ends for lack of work.
  bool writing = false;
  std::uint64_t room = 0;  // bytes that may wait in `ahead`
  std::vector<Have> have;
  std::map<std::uint32_t, Bytes> ahead;
  std::uint64_t ahead_bytes = 0;
};

std::vector<std::uint32_t> Swarm::fetch_batch(Source& source,
                                              const std::vector<std::uint32_t>& batch) {
  if (!service::send(source.channel, Msg::GetBlocks{batch})) return batch;
  return receive_batch(source, batch);
}

std::vector<std::uint32_t> Swarm::receive_batch(Source& source,
                                                const std::vector<std::uint32_t>& batch) {
  auto rest = [&](std::size_t k) {
    return std::vector<std::uint32_t>(batch.begin() + static_cast<std::ptrdiff_t>(k), batch.end());
  };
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
    const std::uint64_t received = data->size();
    auto bytes =
        b->z ? blocks::decode(true, *data, block) : blocks::decode(false, std::move(*data), block);
    if (!bytes) return rest(k);
    if (!keep_block(index, std::move(*bytes))) return rest(k);
    progress_->done += 1;
    progress_->bytes += received;
    if (on_traffic_) on_traffic_(source.id, received);
  }
  return {};
}

bool Swarm::keep_block(std::uint32_t index, Bytes bytes) {
  Run* run = run_;
  if (run != nullptr) {
    std::lock_guard lock(run->mu);
    if (run->have[index] == Have::Wanted && run->ahead_bytes + bytes.size() <= run->room) {
      run->ahead_bytes += bytes.size();
      run->ahead[index] = std::move(bytes);
      run->have[index] = Have::Ahead;
      run->changed.notify_all();
      return true;
    }
  }
  if (!cache_.put(manifest_.b[index].h, bytes)) return false;
  if (run != nullptr) {
    std::lock_guard lock(run->mu);
    if (run->have[index] == Have::Wanted) run->have[index] = Have::Cached;
    run->changed.notify_all();
  }
  return true;
}

// A device ends only once the queue is empty, no other device has a batch
// in flight and no writer may put a block back: a batch that fails comes
// back to the queue and must find a device still there to take it.
//
// While the queue holds plenty for every device, a device is asked for its
// next batch before the one in flight has come, so that it is already
// reading and sending it while this side takes in the rest: the link does
// not idle for a round trip between batches. Near the end each device has
// one batch at a time, so that the last ones spread over all of them.
void Swarm::serve(Slot& slot, Run& run) {
  std::lock_guard hold(slot.mu);
  std::unique_lock lock(run.mu);
  std::deque<std::vector<std::uint32_t>> asked;  // oldest first
  auto take = [&] {
    std::vector<std::uint32_t> batch;
    while (!run.queue.empty() && batch.size() < kSwarmBatch) {
      batch.push_back(run.queue.front());
      run.queue.pop_front();
    }
    ++run.in_flight;
    return batch;
  };
  // Hands back what this device was asked and did not give, and leaves.
  auto drop = [&](const std::vector<std::uint32_t>& missed) {
    run.queue.insert(run.queue.end(), missed.begin(), missed.end());
    for (std::size_t k = 1; k < asked.size(); ++k) {
      run.queue.insert(run.queue.end(), asked[k].begin(), asked[k].end());
    }
    run.in_flight -= asked.size();
    asked.clear();
    slot.source.reset();
    progress_->sources -= 1;
  };
  while (slot.source) {
    if (asked.empty()) {
      run.changed.wait(lock,
                       [&] { return !run.queue.empty() || (run.in_flight == 0 && !run.writing); });
      if (run.queue.empty()) break;
      asked.push_back(take());
      lock.unlock();
      const bool sent =
          static_cast<bool>(service::send(slot.source->channel, Msg::GetBlocks{asked.front()}));
      lock.lock();
      if (!sent) {
        drop(asked.front());
        break;
      }
    }
    const bool ahead = asked.size() < 2 && run.queue.size() >= 2 * kSwarmBatch * run.live;
    if (ahead) asked.push_back(take());
    lock.unlock();
    const bool sent = !ahead || static_cast<bool>(service::send(slot.source->channel,
                                                                Msg::GetBlocks{asked.back()}));
    std::vector<std::uint32_t> missed;
    if (sent) missed = receive_batch(*slot.source, asked.front());
    lock.lock();
    if (!sent) {
      // The batch asked first was not received either.
      std::vector<std::uint32_t> both = asked.front();
      both.insert(both.end(), asked.back().begin(), asked.back().end());
      asked.pop_back();
      --run.in_flight;
      drop(both);
    } else if (!missed.empty()) {
      drop(missed);
    } else {
      asked.pop_front();
      --run.in_flight;
    }
    run.changed.notify_all();
  }
  --run.live;
  run.changed.notify_all();
}

std::vector<std::thread> Swarm::start(Run& run) {
  std::vector<std::thread> threads;
  threads.reserve(slots_.size());
  for (auto& slot : slots_) {
    {
      std::lock_guard lock(run.mu);
      ++run.live;
    }
    try {
      threads.emplace_back([this, &run, s = slot.get()] { serve(*s, run); });
    } catch (const std::system_error&) {
      std::lock_guard lock(run.mu);
      --run.live;
      break;  // the devices already started take the whole queue
    }
  }
  return threads;
}

Result<void> Swarm::fetch(const std::vector<std::uint32_t>& indices) {
  Run run;
  for (std::uint32_t i : indices) {
    if (i < manifest_.b.size() && cached(cache_, manifest_.b[i].h)) continue;
    run.queue.push_back(i);
  }
  progress_->done += indices.size() - run.queue.size();
  if (run.queue.empty()) return {};
  auto threads = start(run);
  for (auto& t : threads) t.join();
  // Every link that could have taken the rest is gone.
  if (!run.queue.empty()) return fail(IoKind::BrokenPipe, kStoppedAnswering);
  return {};
}

Result<transfer::Incoming> Swarm::fetch_file(const fs::path& root, const folder::Entry& entry,
                                             std::uint64_t ahead) {
  auto incoming = transfer::Incoming::start(root, entry.p);
  if (!incoming) return std::unexpected(incoming.error());
  const std::size_t n = manifest_.b.size();
  Run run;
  run.room = ahead;
  run.have.assign(n, Have::Wanted);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (cached(cache_, manifest_.b[i].h)) {
      run.have[i] = Have::Cached;
    } else {
      run.queue.push_back(i);
    }
  }
  progress_->done += n - run.queue.size();
  run.writing = true;
  run_ = &run;
  auto threads = start(run);

  // The blocks in turn: from memory, or from the cache once there; a cached
  // one that no longer reads back goes to the front of the queue.
  std::uint32_t next = 0;
  auto write_all = [&]() -> Result<void> {
    for (; next < n; ++next) {
      std::optional<Bytes> bytes;
      while (!bytes) {
        std::unique_lock lock(run.mu);
        run.changed.wait(lock, [&] { return run.have[next] != Have::Wanted || run.live == 0; });
        if (run.have[next] == Have::Ahead) {
          auto node = run.ahead.extract(next);
          run.ahead_bytes -= node.mapped().size();
          bytes = std::move(node.mapped());
          break;
        }
        if (run.have[next] == Have::Wanted) return fail(IoKind::BrokenPipe, kStoppedAnswering);
        lock.unlock();
        bytes = cache_.get(manifest_.b[next].h);
        if (bytes) break;
        lock.lock();
        run.have[next] = Have::Wanted;
        run.queue.push_front(next);
        run.changed.notify_all();
      }
      if (auto r = incoming->write(*bytes); !r) return r;
    }
    return {};
  };
  Result<void> written = write_all();
  {
    std::lock_guard lock(run.mu);
    run.writing = false;
    if (!written) run.queue.clear();
    run.changed.notify_all();
  }
  for (auto& t : threads) t.join();
  run_ = nullptr;
  if (written) return std::move(*incoming);

  // What came stays for the next attempt: the blocks already in the
  // landing file and those still waiting in memory go into the cache.
  for (std::uint32_t i = 0; i < next; ++i) {
    const blocks::Block& block = manifest_.b[i];
    if (cached(cache_, block.h)) continue;
    auto bytes = incoming->read_back(block.o, block.n);
    if (!bytes) break;
    (void)cache_.put(block.h, *bytes);
  }
  for (auto& [i, bytes] : run.ahead) (void)cache_.put(manifest_.b[i].h, bytes);
  return std::unexpected(written.error());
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
