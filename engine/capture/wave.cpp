#include "engine/capture/wave.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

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
  } else {
    if (auto f = capture::facts(item.path); !f) return std::unexpected(f.error());
    auto opened = base::open_fd(item.path, O_RDONLY);
    if (!opened) return std::unexpected(Error::io(opened.error()));
    file = std::move(*opened);
  }
  return capture::prepare_detached_opened(item.plan, item.node_id, std::move(file), now,
                                          item.generation, item.settings);
}

// One item's result, filled by whichever worker prepared it.
struct Slot {
  std::mutex lock;
  std::optional<Result<Prep>> result;
};

}  // namespace

std::vector<Result<Prep>> prepare_wave(const std::vector<WaveItem>& items, unsigned threads,
                                       std::int64_t now) {
  std::vector<Result<Prep>> out;
  out.reserve(items.size());
  const std::size_t t = std::min<std::size_t>(items.size(), threads);
  if (t < 2) {
    for (const WaveItem& item : items) out.push_back(prepare_item(item, now));
    return out;
  }

  std::vector<Slot> slots(items.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= items.size()) return;
      std::optional<Result<Prep>> result;
      try {
        result.emplace(prepare_item(items[i], now));
      } catch (...) {
        // Left empty: reported below as a capture that did not finish.
        continue;
      }
      std::lock_guard<std::mutex> guard(slots[i].lock);
      slots[i].result = std::move(result);
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(t);
    for (std::size_t k = 0; k < t; ++k) {
      try {
        workers.emplace_back([&] {
          ::pthread_setname_np(::pthread_self(), "kestrin-wave");
          work();
        });
      } catch (const std::system_error&) {
        break;  // the workers already started take every item
      }
    }
    if (workers.empty()) work();
  }  // every worker has ended here

  for (Slot& slot : slots) {
    if (slot.result)
      out.push_back(std::move(*slot.result));
    else
      out.push_back(std::unexpected(Error::damaged("a parallel capture did not finish")));
  }
  return out;
}

}  // namespace kestrin::vault
