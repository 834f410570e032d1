/*
 * Turns avahi-daemon's browse callbacks into a queue of events, and publishes services over the
 * same client connection. For each name, interface and protocol the browser reports, a resolver
 * supplies port, TXT and host name, and two record browsers then collect that host's addresses;
 * both lead to a report that merges the sightings into one event. Once started, these callbacks
 * run on Avahi's loop thread, while publish and withdraw run on the caller's and take the loop's
 * lock. Setup creates poll, client and browser before the loop starts; teardown stops the loop
 * first, then frees the client and last the poll.
 */
#include "platform/mdns.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

namespace kestrin::platform::mdns {

namespace {

constexpr std::string_view kDomain = "local";

IoError daemon_error(int code) {
  if (code == AVAHI_ERR_NO_DAEMON)
    return IoError::custom(base::IoKind::Other, "avahi-daemon is not running");
  return IoError::custom(base::IoKind::Other, std::string("avahi-daemon: ") + avahi_strerror(code));
}

// Avahi keeps both kinds of address in network order, so the bytes are copied as they are. Any
// other protocol gives none, and the sighting then has no address from its resolver.
std::optional<IpAddress> from_avahi(const AvahiAddress& a) {
  IpAddress out;
  if (a.proto == AVAHI_PROTO_INET) {
    out.family = IpAddress::Family::V4;
    std::memcpy(out.bytes.data(), &a.data.ipv4.address, 4);
    return out;
  }
  if (a.proto == AVAHI_PROTO_INET6) {
    out.family = IpAddress::Family::V6;
    std::memcpy(out.bytes.data(), a.data.ipv6.address, 16);
    return out;
  }
  return std::nullopt;
}

AvahiAddress to_avahi(const IpAddress& ip) {
  AvahiAddress a{};
  if (ip.is_v4()) {
    a.proto = AVAHI_PROTO_INET;
    std::memcpy(&a.data.ipv4.address, ip.bytes.data(), 4);
  } else {
    a.proto = AVAHI_PROTO_INET6;
    std::memcpy(a.data.ipv6.address, ip.bytes.data(), 16);
  }
  return a;
}

// Splits each item at its first "=": "a=b=c" gives key "a" and value "b=c", "k=" an empty value,
// and "flag" no value at all. The stored size is used because a value may contain zero bytes. A
// null list gives an empty result.
std::vector<RawProperty> read_txt(AvahiStringList* txt) {
  std::vector<RawProperty> out;
  for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
    std::string_view item(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                          avahi_string_list_get_size(l));
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(std::string(item), std::nullopt);
    } else {
      out.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
  }
  return out;
}

// Frees the whole list from the given head on, so just one owner may hold a head at a time.
struct StringListFree {
  void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
};

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddress out;
  if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
  out.family = Family::V6;
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

void EventChannel::push(Event event) {
  {
    std::lock_guard lock(mu_);
    // When the queue is full the new event is the one dropped; those already queued keep their
    // place.
    if (closed_ || queue_.size() >= kMaxQueued) return;
    queue_.push_back(std::move(event));
  }
  cv_.notify_one();
}

void EventChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Every waiting pop has to wake and see the flag, so one notification is not enough. What is
  // queued stays there to be drained.
  cv_.notify_all();
}

std::optional<Event> EventChannel::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // An empty queue here means the channel is closed. With three events queued at closing, three
  // more calls return events and the fourth returns none.
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::expected<void, IoError> check_txt(const Txt& txt) {
  for (const auto& [key, value] : txt) {
    if (key.empty()) return std::unexpected(daemon_error(AVAHI_ERR_INVALID_RECORD));
    for (char c : key) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x7e || c == '=') {
        return std::unexpected(daemon_error(AVAHI_ERR_INVALID_RECORD));
      }
    }
    // A TXT string carries its length in a single byte, hence 255. A key of 9 bytes leaves room
    // for 245 bytes of value: 9 + 1 + 245 = 255. The value's bytes are not otherwise checked.
    if (key.size() + 1 + value.size() > 255) {
      return std::unexpected(daemon_error(AVAHI_ERR_INVALID_RECORD));
    }
  }
  return {};
}

// Everything below is touched only on the responder's loop thread or with
// the loop's lock held.
struct Responder::State {
  // One sighting of a service: on one interface, over one protocol.
  struct Instance {
    // Avahi's callbacks get only the Instance as their data; this leads them back to the shared
    // state.
    State* state = nullptr;
    std::string full_name;
    AvahiServiceResolver* resolver = nullptr;
    // What the resolver found last.
    bool resolved = false;
    std::uint16_t port = 0;
    std::vector<RawProperty> txt;
    std::optional<IpAddress> address;
    // Every address of the service's host name on this interface: the
    // resolver reports only one of them.
    std::string host;
    AvahiRecordBrowser* browse_a = nullptr;
    AvahiRecordBrowser* browse_aaaa = nullptr;
    std::vector<IpAddress> host_addresses;
    // The addresses last reported.
    std::vector<IpAddress> reported;

    // Also used when the host name changes: the addresses go too, since they belong to the old
    // name. Resetting the pointers makes a second call harmless.
    void stop_host_browse() {
      if (browse_a != nullptr) avahi_record_browser_free(browse_a);
      if (browse_aaaa != nullptr) avahi_record_browser_free(browse_aaaa);
      browse_a = browse_aaaa = nullptr;
      host_addresses.clear();
    }
    // Must run before the Instance is erased from its map, because the resolver and both record
    // browsers hold a pointer to it. There is no destructor that does this.
    void free_all() {
      stop_host_browse();
      if (resolver != nullptr) avahi_service_resolver_free(resolver);
      resolver = nullptr;
    }
    // The host's addresses once known, else the one the resolver gave.
    std::vector<IpAddress> addresses() const {
      if (!host_addresses.empty()) return host_addresses;
      if (address) return {*address};
      return {};
    }
  };
  using InstanceKey = std::pair<AvahiIfIndex, AvahiProtocol>;
  using Instances = std::map<InstanceKey, Instance>;

  // Set before the loop starts and not changed afterwards, which is why publish can read it before
  // taking the lock.
  std::string type;
  std::shared_ptr<EventChannel> events;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  AvahiTimeout* name_thread = nullptr;
  // True only after the loop thread has started; tells close whether there is a thread to stop.
  bool running = false;
  // Services seen, by full name, then by interface and protocol.
  std::map<std::string, Instances> seen;
  // Services published, by full name.
  std::map<std::string, AvahiEntryGroup*, std::less<>> published;

  // For example "desk", "_x._tcp" and "local" give "desk._x._tcp.local.", the form publish builds
  // as well.
  static std::string full_name(const char* name, const char* type, const char* domain) {
    return std::string(name) + "." + type + "." + domain + ".";
  }

  // Stops the loop and frees the client with everything it made.
  void close() {
    // Stopping waits for the loop thread to end, so this must not be called from a callback. After
    // it no callback can touch the client being freed, and the poll goes last because the client
    // uses it. The pointers left in the maps are dead from here on.
    if (poll != nullptr && running) avahi_threaded_poll_stop(poll);
    running = false;
    if (client != nullptr) avahi_client_free(client);  // frees browsers, resolvers, groups
    client = nullptr;
    if (poll != nullptr) avahi_threaded_poll_free(poll);
    poll = nullptr;
  }

  // Reports a resolved service with the addresses of all its sightings,
  // those of `from` first; `always` reports it even when they have not
  // changed since the last report.
  void report(Instances& instances, Instance& from, bool always) {
    // Without an answer from its own resolver a sighting has no port or TXT to report.
    if (!from.resolved) return;
    std::vector<IpAddress> addresses = from.addresses();
    for (const auto& [key, other] : instances) {
      if (&other == &from) continue;
      for (const IpAddress& ip : other.addresses()) addresses.push_back(ip);
    }
    // The comparison covers order as well as content. Each sighting remembers its own last report,
    // so a change seen through one does not silence another.
    if (!always && addresses == from.reported) return;
    from.reported = addresses;
    events->push(Resolved{from.full_name, from.port, std::move(addresses), from.txt});
  }

  static void on_client(AvahiClient*, AvahiClientState state, void* data) {
    auto* self = static_cast<State*>(data);
    // Avahi can call this from within avahi_client_new, before the client pointer is stored, so it
    // relies on nothing but the channel. Closing that ends the caller's wait in pop.
    if (state == AVAHI_CLIENT_FAILURE) self->events->close();
  }

  static void on_name_thread(AvahiTimeout*, void*) {
    // Runs as a timeout on the loop, so the current thread is the loop's own. Linux allows 15
    // characters in a thread name; this one has 14.
    pthread_setname_np(pthread_self(), "mdns-responder");
  }

  static void on_group(AvahiEntryGroup*, AvahiEntryGroupState, void*) {}

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<State*>(data);
    if (event == AVAHI_BROWSER_FAILURE) {
      self->events->close();
      return;
    }
    // The remaining events only tell how far the browse has come and carry no service name, so
    // they must be left out before the full name is built.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    std::string full = full_name(name, type, domain);
    InstanceKey key{iface, proto};
    if (event == AVAHI_BROWSER_NEW) {
      auto& instances = self->seen[full];
      // A repeated sighting keeps its resolver; going on would overwrite the pointer to it.
      if (instances.contains(key)) return;
      // The address of this entry is given to Avahi. Map nodes do not move when others are added
      // or removed, so it stays valid until the entry is erased.
      Instance& inst = instances[key];
      inst.state = self;
      inst.full_name = full;
      // The resolver goes on after its first answer and reports changes.
      inst.resolver = avahi_service_resolver_new(self->client, iface, proto, name, type, domain,
                                                 AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                 &State::on_resolve, &inst);
      return;
    }
    auto it = self->seen.find(full);
    if (it == self->seen.end()) return;
    auto inst = it->second.find(key);
    if (inst == it->second.end()) return;
    inst->second.free_all();
    it->second.erase(inst);
    // Only the last sighting to go sends Removed, whether or not the service was ever resolved.
    // Seen on two interfaces, it takes two removals: the first just erases its entry.
    if (it->second.empty()) {
      self->seen.erase(it);
      self->events->push(Removed{std::move(full)});
    }
  }

  static void on_resolve(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol proto,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char* host_name, const AvahiAddress* address, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
    auto& inst = *static_cast<Instance*>(data);
    State* self = inst.state;
    // A failed resolve changes nothing: the last good answer stays in use.
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr || host_name == nullptr) return;
    auto it = self->seen.find(inst.full_name);
    if (it == self->seen.end()) return;
    inst.resolved = true;
    inst.port = port;
    inst.txt = read_txt(txt);
    inst.address = from_avahi(*address);
    // The host is empty at first, so the first answer starts the record browsers. Later answers
    // restart them only for a new name; otherwise the addresses collected so far would be thrown
    // away each time.
    if (inst.host != host_name) {
      inst.stop_host_browse();
      inst.host = host_name;
      inst.browse_a =
          avahi_record_browser_new(self->client, iface, proto, host_name, AVAHI_DNS_CLASS_IN,
                                   AVAHI_DNS_TYPE_A, AvahiLookupFlags(0), &State::on_host, &inst);
      inst.browse_aaaa = avahi_record_browser_new(self->client, iface, proto, host_name,
                                                  AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_AAAA,
                                                  AvahiLookupFlags(0), &State::on_host, &inst);
    }
    // Reported even with the same addresses, since the port or TXT may be what changed.
    self->report(it->second, inst, true);
  }

  static void on_host(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                      const char*, uint16_t, uint16_t type, const void* rdata, size_t size,
                      AvahiLookupResultFlags, void* data) {
    auto& inst = *static_cast<Instance*>(data);
    State* self = inst.state;
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    IpAddress ip;
    // The length is checked before copying, as the record data comes from the network. The unused
    // bytes of an IPv4 address stay zero, which the comparison in find relies on.
    if (type == AVAHI_DNS_TYPE_A && size == 4) {
      std::memcpy(ip.bytes.data(), rdata, 4);
    } else if (type == AVAHI_DNS_TYPE_AAAA && size == 16) {
      ip.family = IpAddress::Family::V6;
      std::memcpy(ip.bytes.data(), rdata, 16);
    } else {
      return;
    }
    auto& list = inst.host_addresses;
    auto at = std::find(list.begin(), list.end(), ip);
    if (event == AVAHI_BROWSER_NEW && at == list.end()) {
      // A host may hold many addresses; the first few are all a report
      // takes.
      if (list.size() >= 16) return;
      list.push_back(ip);
    } else if (event == AVAHI_BROWSER_REMOVE && at != list.end()) {
      list.erase(at);
    } else {
      return;
    }
    auto it = self->seen.find(inst.full_name);
    if (it != self->seen.end()) self->report(it->second, inst, false);
  }
};

Responder::Responder(std::unique_ptr<State> state, std::shared_ptr<EventChannel> events)
    : state_(std::move(state)), events_(std::move(events)) {}

std::expected<std::unique_ptr<Responder>, IoError> Responder::start(std::string type) {
  auto events = std::make_shared<EventChannel>();
  auto state = std::make_unique<State>();
  state->type = std::move(type);
  // Must be set before the client is created, because on_client may already use the channel then.
  // The state lives on the heap, so the pointer given to Avahi survives the move into the
  // Responder.
  state->events = events;
  state->poll = avahi_threaded_poll_new();
  if (state->poll == nullptr) return std::unexpected(daemon_error(AVAHI_ERR_NO_MEMORY));
  int err = 0;
  state->client = avahi_client_new(avahi_threaded_poll_get(state->poll), AvahiClientFlags(0),
                                   &State::on_client, state.get(), &err);
  if (state->client == nullptr) {
    // State frees nothing by itself, so every failure from here on has to call close.
    state->close();
    return std::unexpected(daemon_error(err));
  }
  state->browser = avahi_service_browser_new(state->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             state->type.c_str(), kDomain.data(),
                                             AvahiLookupFlags(0), &State::on_browse, state.get());
  if (state->browser == nullptr) {
    // The error code is read from the client, so it must be fetched before close frees it.
    err = avahi_client_errno(state->client);
    state->close();
    return std::unexpected(daemon_error(err));
  }
  const AvahiPoll* api = avahi_threaded_poll_get(state->poll);
  timeval now{};
  // A timeout with no delay fires as soon as the loop runs, which gives a way to run code on the
  // loop thread.
  state->name_thread =
      api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &State::on_name_thread, nullptr);
  if (avahi_threaded_poll_start(state->poll) < 0) {
    state->close();
    return std::unexpected(daemon_error(AVAHI_ERR_FAILURE));
  }
  state->running = true;
  return std::unique_ptr<Responder>(new Responder(std::move(state), std::move(events)));
}

Responder::~Responder() {
  // Comes first so that a thread waiting in pop is released even if the daemon is slow to answer.
  events_->close();
  // The daemon is told over D-Bus; should it not answer, the closing goes on
  // in the background and this returns after 1 s all the same.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, because a detached closing thread may still use it after this destructor has returned.
  auto done = std::make_shared<Done>();
  // The state is handed to the closing thread only once that thread runs;
  // without one it is closed here, waiting for the daemon as long as it
  // takes.
  auto handed = std::make_shared<decltype(state_)>(std::move(state_));
  std::thread closer;
  try {
    closer = std::thread([handed, done]() mutable {
      pthread_setname_np(pthread_self(), "mdns-close");
      auto state = std::move(*handed);
      state->close();
      // The state is gone before the flag is set, so a finished wait means that nothing is left to
      // free.
      state.reset();
      {
        std::lock_guard lock(done->mu);
        done->done = true;
      }
      done->cv.notify_all();
    });
  } catch (const std::system_error&) {
    (*handed)->close();
    return;
  }
  std::unique_lock lock(done->mu);
  bool finished = done->cv.wait_for(lock, std::chrono::seconds(1), [&] { return done->done; });
  lock.unlock();
  // A std::thread that is still joinable when destroyed ends the program, so it is either joined
  // or detached. The join is short, as the work is already done.
  if (finished) {
    closer.join();
  } else {
    closer.detach();
  }
}

std::expected<std::string, IoError> Responder::publish(const Service& service) {
  if (auto ok = check_txt(service.txt); !ok) return std::unexpected(ok.error());
  std::unique_ptr<AvahiStringList, StringListFree> txt;
  // Each addition goes in front of the list, and the daemon, taking the
  // list head first, puts each string in front of those before it again:
  // added in order, the properties go out in order.
  for (auto it = service.txt.begin(); it != service.txt.end(); ++it) {
    // On failure the old list still belongs to txt and is freed on return.
    AvahiStringList* l = avahi_string_list_add_pair_arbitrary(
        txt.get(), it->first.c_str(), reinterpret_cast<const uint8_t*>(it->second.data()),
        it->second.size());
    if (l == nullptr) return std::unexpected(daemon_error(AVAHI_ERR_NO_MEMORY));
    // The new head holds the old list.
    (void)txt.release();
    txt.reset(l);
  }
  std::string full = service.instance + "." + state_->type + "." + std::string(kDomain) + ".";

  avahi_threaded_poll_lock(state_->poll);
  // Releases the lock on every way out, including the early error returns below.
  struct Unlock {
    AvahiThreadedPoll* poll;
    ~Unlock() { avahi_threaded_poll_unlock(poll); }
  } unlock{state_->poll};

  // Catches only names published by this responder; the map holds one group per name.
  if (state_->published.contains(full)) {
    return std::unexpected(daemon_error(AVAHI_ERR_COLLISION));
  }
  AvahiEntryGroup* group = avahi_entry_group_new(state_->client, &State::on_group, nullptr);
  if (group == nullptr) return std::unexpected(daemon_error(avahi_client_errno(state_->client)));
  // Frees the group with whatever was already added to it, so a failed publish leaves no entry
  // behind.
  auto fail = [&](int code) {
    avahi_entry_group_free(group);
    return std::unexpected(daemon_error(code));
  };
  for (const IpAddress& ip : service.addresses) {
    AvahiAddress a = to_avahi(ip);
    // No reverse record: the address has one already under the machine's
    // own host name, and a second would collide with it.
    if (int e = avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                              AVAHI_PUBLISH_NO_REVERSE, service.host.c_str(), &a);
        e < 0) {
      return fail(e);
    }
  }
  if (int e = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                   AvahiPublishFlags(0), service.instance.c_str(),
                                                   state_->type.c_str(), kDomain.data(),
                                                   service.host.c_str(), service.port, txt.get());
      e < 0) {
    return fail(e);
  }
  // The daemon announces nothing in the group until it is committed. Only then is it recorded, so
  // the map holds committed groups alone.
  if (int e = avahi_entry_group_commit(group); e < 0) return fail(e);
  state_->published.emplace(full, group);
  return full;
}

void Responder::withdraw(std::string_view full_name) {
  avahi_threaded_poll_lock(state_->poll);
  auto it = state_->published.find(full_name);
  if (it != state_->published.end()) {
    // Freeing the group is what takes its records back. An unknown name falls through to the
    // unlock.
    avahi_entry_group_free(it->second);
    state_->published.erase(it);
  }
  avahi_threaded_poll_unlock(state_->poll);
}

}  // namespace kestrin::platform::mdns
