/*
 * Runs a real Watcher on fake parts: seams() supplies a clock, a sleep, a worker and a change
 * source that the fixture controls, so the loop's waits take no real time. Starting the Watcher
 * calls these seams, which fill source_ and worker_; only then can event() send a change or a test
 * script answers on worker_. pass() turns the loop and lines() reads what it printed.
 */
#include "host/tests/loop_fixture.h"

#include <fstream>

namespace kestrin_host::loop_fixture {

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

protocol::Response ScriptedHost::handle(RequestContext& host, protection::Protection&,
                                        std::unique_ptr<WorkerClient>&, std::string_view,
                                        const std::optional<protocol::HostRequest>&, bool) {
  return answer(host);
}

Loop::Loop() : data_home_("XDG_DATA_HOME", (tmp_ / "data").string()) {
  fs::create_directories(docs());
}

// The watcher holds halt_, out_ and callbacks into this fixture, so it is destroyed while they
// still exist.
Loop::~Loop() { watcher_.reset(); }

WatchOptions Loop::options() const {
  WatchOptions o;
  o.vault = (tmp_ / "vault").string();
  o.volume_root = "/";
  o.worker = "/nonexistent/kestrin-worker";
  return o;
}

Seams Loop::seams() {
  Seams s;
  s.now = [this] { return now_; };
  // With no message waiting, the whole timeout passes at once on the test's clock.
  s.wait = [this](MsgChannel::Receiver& rx, Clock::duration timeout) {
    auto m = rx.try_recv();
    if (!m) now_ += timeout;
    return m;
  };
  s.sleep = [this](Clock::duration d) {
    sleeps_.push_back(d);
    now_ += d;
  };
  s.on_battery = [this] { return battery_; };
  s.change_source = [this](fe::Callback cb)
      -> std::expected<std::unique_ptr<fe::ChangeSource>, kestrin::base::IoError> {
    auto src = std::make_unique<FakeSource>(std::move(cb));
    src->refuse = refuse_;
    // The watcher owns the source, so this pointer is good only while that watcher lives.
    source_ = src.get();
    return src;
  };
  s.worker =
      [this](const WatchOptions&) -> std::expected<std::unique_ptr<WorkerClient>, ClientError> {
    auto w = std::make_unique<FakeWorker>(std::vector<std::string>{docs_text()});
    w->script = std::move(script_);
    worker_ = w.get();
    return w;
  };
  s.host = host_;
  s.open_wait = 60s;
  return s;
}

void Loop::start(WatchOptions o) {
  watcher_ = std::make_unique<Watcher>(std::move(o), halt_, out_, seams());
  auto started = watcher_->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  pass();
  // Drops the start-up requests, so that a test sees just those that follow.
  worker_->taken();
}

void Loop::pass() {
  const Clock::time_point before = watcher_->state().last_pass;
  // A turn need not run a pass, so up to four are tried; a changed last_pass shows that one ran.
  for (int i = 0; i < 4 && watcher_->state().last_pass == before; ++i) watcher_->turn();
  ASSERT_NE(watcher_->state().last_pass, before) << "no work pass ran";
}

void Loop::event(fe::Kind kind, std::vector<fs::path> paths, fe::ModifyKind modify) {
  source_->send(fe::Event{kind, modify, std::move(paths), false});
}

std::vector<std::string> Loop::lines() {
  std::vector<std::string> out;
  const std::string& text = out_.text();
  for (; printed_ < text.size();) {
    const auto end = text.find('\n', printed_);
    const std::string l = text.substr(printed_, end - printed_);
    printed_ = end + 1;
    const auto blank = l.find(' ');
    // A line without a blank is kept whole, as npos + 1 wraps to 0.
    if (l.find("heartbeat") == std::string::npos) out.push_back(l.substr(blank + 1));
  }
  return out;
}

}  // namespace kestrin_host::loop_fixture
