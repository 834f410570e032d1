#include "capped_worker/parent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"
#include "capped_worker/output.h"
#include "capped_worker/protocol.h"

namespace capped_worker::parent {

using kestrin::base::IoKind;
using kestrin::base::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How long an exit of the child is waited for once a pipe has failed while
// the child still seemed to run: a dying child closes its pipes a moment
// before it can be reaped, and its exit explains more than the pipe error.
constexpr auto kExitSettle = 200ms;
// How long the end of the child's standard error is waited for after its
// exit, so that a memory-failure line written just before is not missed.
// The group is killed at the exit, so the pipe normally closes at once; the
// bound only matters when something outside the group holds it open.
constexpr auto kStderrSettle = 1s;
constexpr auto kPollStep = 2ms;

WorkerError io(IoKind kind, const char* text) {
  return WorkerError::io(IoError::custom(kind, text));
}

// Now plus `wall` on the monotonic clock, or none when that cannot be held.
std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds wall) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
  if (wall.count() > std::chrono::nanoseconds::max().count() - now.count()) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(now + wall));
}

// Wakes the request's wait as soon as a pipe thread has news, so that an
// answer is taken when it arrives rather than at the next poll step.
class Bell {
 public:
  void ring() {
    {
      std::lock_guard lock(m_);
      rung_ = true;
    }
    cv_.notify_all();
  }
  // Returns when rung since the last wait, or after `d`.
  void wait_for(Clock::duration d) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, d, [&] { return rung_; });
    rung_ = false;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool rung_ = false;
};

// The one-message channel of a pipe thread: the pipe handed back with the
// thread's result, or a note that the thread ended without one.
template <class T>
class Slot {
 public:
  explicit Slot(std::shared_ptr<Bell> bell) : bell_(std::move(bell)) {}
  void put(UniqueFd pipe, T value) {
    {
      std::lock_guard lock(m_);
      pipe_ = std::move(pipe);
      value_.emplace(std::move(value));
    }
    bell_->ring();
  }
  void finish() {
    {
      std::lock_guard lock(m_);
      ended_ = true;
    }
    bell_->ring();
  }
  // The result when it has come; `died` when the thread ended without one.
  std::optional<T> take(UniqueFd& pipe, bool& died) {
    std::lock_guard lock(m_);
    if (value_) {
      pipe = std::move(pipe_);
      std::optional<T> v = std::move(value_);
      value_.reset();
      return v;
    }
    died = ended_;
    return std::nullopt;
  }

 private:
  std::shared_ptr<Bell> bell_;
  std::mutex m_;
  UniqueFd pipe_;
  std::optional<T> value_;
  bool ended_ = false;
};

using InputResult = std::expected<void, IoError>;
using OutputResult = std::expected<output::Response, IoError>;

// Where a pipe thread, started before the request hands it anything, waits
// for its pipe (and the input thread for the staged request as well), or
// for word that the request will not use it because the other pipe's
// thread could not be started. Until then the pipes stay with the child.
class Handoff {
 public:
  void hand(UniqueFd pipe, UniqueFd spool = {}) {
    {
      std::lock_guard lock(m_);
      pipe_ = std::move(pipe);
      spool_ = std::move(spool);
      decided_ = true;
    }
    cv_.notify_all();
  }
  void drop() {
    {
      std::lock_guard lock(m_);
      decided_ = true;
    }
    cv_.notify_all();
  }
  // The pipe and the spool once decided; an empty pipe when dropped.
  std::pair<UniqueFd, UniqueFd> wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return decided_; });
    return {std::move(pipe_), std::move(spool_)};
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool decided_ = false;
  UniqueFd pipe_;
  UniqueFd spool_;
};

// Starts a detached pipe thread that waits for its handoff and then runs
// `body` on the pipe (and spool) handed to it, which returns the pipe and
// its result through `slot`. Fails when the thread cannot be started.
template <class T, class Body>
std::expected<void, IoError> start_pipe_thread(std::shared_ptr<Slot<T>> slot,
                                               std::shared_ptr<Handoff> handoff, Body body) {
  try {
    std::thread([slot, handoff, body = std::move(body)]() mutable {
      auto [pipe, spool] = handoff->wait();
      if (!pipe) return;  // not used: the request ended before it began
      struct Finish {
        Slot<T>* s;
        ~Finish() { s->finish(); }
      } finish{slot.get()};
      try {
        body(*slot, std::move(pipe), std::move(spool));
      } catch (...) {
        // Ends without a result; the request reports it.
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value())
                               .context("cannot start a thread for the worker's pipes"));
  }
  return {};
}

// The request staged in memory that never reaches a disk (it may carry
// passwords), rewound for reading.
std::expected<UniqueFd, WorkerError> stage_input(ByteView input) {
  auto spool = os::unix::anonymous_file("capped-worker-input");
  if (!spool) return std::unexpected(WorkerError::io(spool.error()));
  if (auto w = kestrin::base::write_all(spool->get(), input); !w) {
    return std::unexpected(WorkerError::io(w.error()));
  }
  if (::lseek(spool->get(), 0, SEEK_SET) < 0)
    return std::unexpected(WorkerError::io(IoError::last()));
  return std::move(*spool);
}

// The two pipe threads of one request.
struct Pipes {
  std::shared_ptr<Bell> bell = std::make_shared<Bell>();
  std::shared_ptr<Slot<InputResult>> in = std::make_shared<Slot<InputResult>>(bell);
  std::shared_ptr<Slot<OutputResult>> out = std::make_shared<Slot<OutputResult>>(bell);
};

// Starts the thread that copies the staged request into the child's standard
// input and the one that reads its answer from its standard output. Both are
// started before either is handed its pipe: when the system will not start
// one, the pipes are left with the child as they were (NoThread), nothing of
// the request having been sent.
std::expected<Pipes, WorkerError> start_pipes(Session& session, UniqueFd spool,
                                              std::uint64_t input_len) {
  if (!session.process.stdin_pipe) {
    return std::unexpected(io(IoKind::InvalidData, "worker stdin pipe missing"));
  }
  if (!session.process.stdout_pipe) {
    return std::unexpected(io(IoKind::InvalidData, "worker stdout pipe missing"));
  }

  Pipes pipes;
  auto to_child = std::make_shared<Handoff>();
  auto from_child = std::make_shared<Handoff>();
  auto started_in = start_pipe_thread(
      pipes.in, to_child, [input_len](Slot<InputResult>& slot, UniqueFd pipe, UniqueFd spool) {
        os::unix::name_this_thread("capped-worker-input");
        // A child that stops reading must show up as a broken pipe here, not
        // as a signal to the whole process.
        sigset_t pipe_signal;
        ::sigemptyset(&pipe_signal);
        ::sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        InputResult r = protocol::write_request(pipe.get(), spool.get(), input_len);
        spool.reset();
        if (!r && r.error().kind == IoKind::BrokenPipe) {
          timespec zero{0, 0};
          (void)::sigtimedwait(&pipe_signal, nullptr, &zero);
        }
        slot.put(std::move(pipe), std::move(r));
      });
  if (!started_in) return std::unexpected(WorkerError::no_thread(started_in.error()));
  auto started_out = start_pipe_thread(pipes.out, from_child,
                                       [](Slot<OutputResult>& slot, UniqueFd pipe, UniqueFd) {
                                         os::unix::name_this_thread("capped-worker-output");
                                         OutputResult r = output::receive(pipe.get());
                                         slot.put(std::move(pipe), std::move(r));
                                       });
  if (!started_out) {
    to_child->drop();
    return std::unexpected(WorkerError::no_thread(started_out.error()));
  }
  to_child->hand(std::move(session.process.stdin_pipe), std::move(spool));
  from_child->hand(std::move(session.process.stdout_pipe));
  return pipes;
}

// A finished exchange: the pipes handed back by their threads and the answer.
struct Exchange {
  UniqueFd in_back;
  UniqueFd out_back;
  std::optional<output::Output> output;
};

// Waits for both pipe threads and watches the child until the exchange is
// complete, the child has exited or failed, or the deadline has passed.
std::expected<Exchange, WorkerError> await_exchange(Session& session, Pipes& pipes,
                                                    Clock::time_point deadline) {
  std::optional<InputResult> in_result;
  std::optional<OutputResult> out_result;
  Exchange done;
  std::optional<os::unix::ExitStatus> exit_status;
  Clock::time_point exit_seen_at{};
  std::optional<Clock::time_point> trouble_since;

  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return std::unexpected(WorkerError::wall_limit());

    bool died = false;
    if (!in_result) {
      in_result = pipes.in->take(done.in_back, died);
      if (died) return std::unexpected(io(IoKind::Other, "worker I/O thread panicked"));
    }
    if (!out_result) {
      out_result = pipes.out->take(done.out_back, died);
      if (died) return std::unexpected(io(IoKind::Other, "worker I/O thread panicked"));
    }

    if (in_result && !*in_result && in_result->error().kind != IoKind::BrokenPipe) {
      return std::unexpected(WorkerError::io(in_result->error()));
    }
    if (out_result && *out_result) {
      if (auto* reported = std::get_if<WorkerError>(&**out_result)) {
        return std::unexpected(*reported);
      }
    }

    if (!exit_status) {
      auto waited = session.process.try_wait();
      if (!waited) return std::unexpected(WorkerError::io(waited.error()));
      if (*waited) {
        exit_status = **waited;
        exit_seen_at = now;
      } else {
        bool output_done = out_result && *out_result;
        bool input_done = in_result && *in_result;
        if (output_done && input_done) {
          if (Clock::now() >= deadline) return std::unexpected(WorkerError::wall_limit());
          done.output.emplace(std::get<output::Output>(std::move(**out_result)));
          return done;
        }
        bool input_broken = in_result && !*in_result;
        bool output_failed = out_result && !*out_result;
        if (input_broken || output_failed) {
          // Give the child a moment to show an exit, which explains better.
          if (!trouble_since) {
            trouble_since = now;
          } else if (now - *trouble_since >= kExitSettle) {
            return std::unexpected(
                WorkerError::io(output_failed ? out_result->error() : in_result->error()));
          }
        }
      }
    }

    if (exit_status) {
      if ((out_result && session.diagnostics.closed()) || now - exit_seen_at >= kStderrSettle) {
        if (!exit_status->success() && session.diagnostics.memory_failure()) {
          return std::unexpected(WorkerError::memory_limit());
        }
        return std::unexpected(WorkerError::exited(
            exit_status->exited() ? std::optional(exit_status->code()) : std::nullopt,
            exit_status->signal(), session.diagnostics.last_line()));
      }
    }

    auto left = deadline - Clock::now();
    pipes.bell->wait_for(left < kPollStep ? left : Clock::duration(kPollStep));
  }
}

// Ends the child held in `session`, with its group, on every way out of a
// request that has not handed the session back to the worker.
class EndChildOnExit {
 public:
  explicit EndChildOnExit(std::optional<Session>& session) : session_(session) {}
  ~EndChildOnExit() {
    if (!session_) return;
    (void)session_->process.kill();
    session_.reset();
  }
  EndChildOnExit(const EndChildOnExit&) = delete;
  EndChildOnExit& operator=(const EndChildOnExit&) = delete;

 private:
  std::optional<Session>& session_;
};

}  // namespace

std::expected<void, WorkerError> startable(const std::string& program) {
  int code = 0;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    code = errno;
  } else if (!S_ISREG(st.st_mode)) {
    code = EACCES;  // what the start itself would meet
  } else if (::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) {
    code = errno;
  }
  if (code == 0) return {};
  return std::unexpected(
      WorkerError::io(IoError::from_errno(code).context("cannot start the worker " + program)));
}

std::expected<Worker, WorkerError> Worker::with_args(std::string program,
                                                     std::vector<std::string> args, Limits limits) {
  if (limits.memory == 0 || limits.wall.count() <= 0) {
    return std::unexpected(io(IoKind::InvalidInput, "limits must be nonzero"));
  }
  if (!deadline_after(limits.wall)) {
    return std::unexpected(io(IoKind::InvalidInput, "wall limit is too large"));
  }
  return Worker(std::move(program), std::move(args), limits);
}

std::optional<pid_t> Worker::child_pid() const {
  if (!session_) return std::nullopt;
  return session_->process.pid();
}

std::expected<Session, WorkerError> Worker::spawn() const {
  // A program that is not there (or may not be run) is named; a start that
  // then fails all the same says what the system said.
  if (auto ok = startable(program_); !ok) return std::unexpected(ok.error());
  os::unix::Command command{program_, {"--capped-worker"}};
  command.args.insert(command.args.end(), args_.begin(), args_.end());
  auto process = os::unix::Process::spawn(command, limits_.memory);
  if (!process) return std::unexpected(WorkerError::io(process.error()));
  UniqueFd err = std::move(process->stderr_pipe);
  if (!err) return std::unexpected(io(IoKind::InvalidData, "worker stderr pipe missing"));
  // The only failure of the watch over standard error is a thread that
  // cannot be started; the child that was just started goes with it.
  auto diag = diagnostics::Diagnostics::start(std::move(err));
  if (!diag) {
    return std::unexpected(WorkerError::no_thread(
        diag.error().context("cannot start a thread for the worker's standard error")));
  }
  return Session{std::move(*process), std::move(*diag)};
}

std::expected<Bytes, WorkerError> Worker::run(ByteView input) {
  // The child is taken out for the request and handed back only when it
  // answered in full; every other way out ends it. The pipe threads are left
  // to end on their own when their pipe closes.
  std::optional<Session> session = std::exchange(session_, std::nullopt);
  const EndChildOnExit end_child(session);

  auto spool = stage_input(input);
  if (!spool) return std::unexpected(spool.error());
  auto deadline = deadline_after(limits_.wall);
  if (!deadline) return std::unexpected(io(IoKind::InvalidInput, "wall limit is too large"));

  if (session) {
    session->diagnostics.clear_memory_failure();
  } else {
    auto started = spawn();
    if (!started) return std::unexpected(started.error());
    session.emplace(std::move(*started));
  }
  if (Clock::now() >= *deadline) return std::unexpected(WorkerError::wall_limit());

  auto pipes = start_pipes(*session, std::move(*spool), input.size());
  if (!pipes) {
    // Nothing was sent: the child, its pipes as they were, serves the next
    // request.
    if (pipes.error().is(WorkerError::NoThread)) session_ = std::exchange(session, std::nullopt);
    return std::unexpected(pipes.error());
  }
  auto exchange = await_exchange(*session, *pipes, *deadline);
  if (!exchange) return std::unexpected(exchange.error());

  // The same child serves the next request.
  session->process.stdin_pipe = std::move(exchange->in_back);
  session->process.stdout_pipe = std::move(exchange->out_back);
  session_ = std::exchange(session, std::nullopt);
  auto bytes = std::move(*exchange->output).into_bytes();
  if (!bytes) return std::unexpected(WorkerError::io(bytes.error()));
  return std::move(*bytes);
}

}  // namespace capped_worker::parent
