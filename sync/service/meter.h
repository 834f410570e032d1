#pragma once
// The meter of one exchange with one device about one share: the bytes each
// way go to the service's round note, the counters and the activity events
// wait for the round's end. Its own header so that what runs a round's turns
// (and their tests) need not include the whole service.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "sync/ledger/activity.h"
#include "sync/ledger/traffic.h"

namespace kestrin_sync::service {

class SyncService;

// Meters one exchange with one device about one share.
class Meter {
 public:
  Meter(SyncService& service, std::string share, std::string device, std::string device_name);
  void rx(std::uint64_t bytes);
  void tx(std::uint64_t bytes);
  void event(activity::Kind kind, std::string_view path);
  void push(activity::Event event);
  // Adds counters (files, bytes and transfer counts) to the round's.
  void add(const traffic::Counts& counts);
  traffic::Counts counts();
  activity::Batch take_batch();

 private:
  SyncService& service_;
  std::string share_;
  std::string device_;
  std::string device_name_;
  std::mutex counts_mu_;
  traffic::Counts counts_;
  std::mutex batch_mu_;
  activity::Batch batch_;
};

}  // namespace kestrin_sync::service
