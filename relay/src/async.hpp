#pragma once
// The Asio side of the relay runtime, for the .cpp files that build or await
// relay tasks (never for headers that others include: Asio is heavy to
// compile). Holds the runtime itself, the bridge template that
// run_on_relay_runtime instantiates, and the hand-off to the blocking pool.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/src/lib.hpp"

namespace lorquin {

namespace asio = boost::asio;

// Why a runtime thread did not start: the system's errno, with its text
// held in place, so that the refusal can be carried and said without
// allocating:
//   "relay runtime: could not start a thread: Resource temporarily unavailable (os error 11)"
// and for a stack that found no room (ENOMEM), "out of memory".
class RelayThreadRefused final : public std::exception {
 public:
  explicit RelayThreadRefused(int error) noexcept;
  const char* what() const noexcept override { return text_.data(); }
  int error() const noexcept { return error_; }

 private:
  int error_;
  std::array<char, 128> text_{};
};

// Starts one detached thread that runs entry(arg) and names it "relay": 0, or
// the errno why the system refused it (ENOMEM when its stack found no room,
// which glibc reports as EAGAIN). Allocates nothing of this program's.
int start_relay_thread(void* (*entry)(void*), void* arg) noexcept;
// The seam through which tests refuse a start at a chosen place.
using RelayThreadStarter = int (*)(void* (*entry)(void*), void* arg) noexcept;
// Replaces the starter of the process's runtime (null: start_relay_thread);
// the programs never set one.
void set_relay_thread_starter(RelayThreadStarter starter);

class RelayRuntime {
 public:
  // Makes the two contexts; starts no thread (start_workers does).
  explicit RelayRuntime(RelayThreadStarter starter = start_relay_thread);
  RelayRuntime(const RelayRuntime&) = delete;
  RelayRuntime& operator=(const RelayRuntime&) = delete;
  // Never runs: a thread it started lives until the process ends.
  ~RelayRuntime() = default;

  asio::io_context& workers() { return workers_.context; }
  asio::io_context& blocking() { return blocking_.context; }

  // Starts the worker threads not yet running; the ones that did stay, so a
  // later call starts only what is missing.
  [[nodiscard]] std::expected<void, RelayThreadRefused> start_workers();

  // One job's place on the blocking pool, held from its hand-off until it
  // has run (or was dropped unrun).
  class BlockingTicket {
   public:
    explicit BlockingTicket(RelayRuntime& runtime) : runtime_(&runtime) {}
    BlockingTicket(BlockingTicket&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)) {}
    BlockingTicket& operator=(BlockingTicket&&) = delete;
    ~BlockingTicket();

   private:
    RelayRuntime* runtime_;
  };
  // Room for one more job on the blocking pool. A pool thread is started
  // only when every one running has a job, up to kRelayBlockingThreads; a
  // start the system refuses is the error only when no pool thread runs at
  // all (otherwise the job waits for a running one, and the next job tries
  // the start again).
  [[nodiscard]] std::expected<BlockingTicket, RelayThreadRefused> reserve_blocking();

  // Threads started so far, workers and pool.
  int threads_started() const;

  // For the end of the process: stops both contexts, so that no handler
  // starts any more, and waits up to `grace` for every thread to finish the
  // one it runs. True when all are at rest. No thread starts after it.
  [[nodiscard]] bool come_to_rest(std::chrono::milliseconds grace);
  // The process whose threads these are (a forked child has none of them).
  int owner_pid() const { return owner_pid_; }

 private:
  struct Pool {
    Pool(RelayRuntime* owner, int concurrency_hint) : runtime(owner), context(concurrency_hint) {}
    RelayRuntime* const runtime;
    asio::io_context context;
    int started = 0;  // under start_mutex_
  };
  // The body of every runtime thread; `pool` is the Pool it serves.
  static void* run_thread(void* pool);
  [[nodiscard]] int start_thread(Pool& pool);

  const RelayThreadStarter starter_;
  Pool workers_;
  Pool blocking_;
  mutable std::mutex start_mutex_;
  int blocking_jobs_ = 0;  // tickets held, under start_mutex_
  bool closing_ = false;   // under start_mutex_
  std::mutex rest_mutex_;
  std::condition_variable rested_;
  int resting_ = 0;
  const int owner_pid_;
};

namespace detail {

// The bridge's one-slot channel: the task puts its result without waiting;
// the calling thread waits for a value or for the sending end to go.
template <class T>
struct BridgeChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<T, std::string>> value;
  bool sender_gone = false;

  void put(std::expected<T, std::string> result) {
    std::lock_guard lock(mutex);
    if (!value) value = std::move(result);
    changed.notify_all();
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    sender_gone = true;
    changed.notify_all();
  }
};

// Dropped with the task's frame, whether it finished, failed or was cancelled.
template <class T>
struct BridgeSender {
  std::shared_ptr<BridgeChannel<T>> channel;
  ~BridgeSender() { channel->drop_sender(); }
};

// A task that ran out of memory, or found no thread for its blocking work,
// ends with that as its error, said without allocating; any other exception
// ends it without a value.
template <class T>
asio::awaitable<void> bridge_task(RelayTask<T> operation, std::shared_ptr<BridgeChannel<T>> channel) {
  BridgeSender<T> sender{channel};
  std::optional<std::expected<T, std::string>> result;
  std::optional<RelayThreadRefused> refused;
  bool out_of_memory = false;
  try {
    result.emplace(co_await std::move(operation));
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (const RelayThreadRefused& refusal) {
    refused.emplace(refusal);
  }
  if (refused) {
    try {
      result.emplace(std::unexpect, refused->what());
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  // Short enough for the string's own buffer: no allocation.
  if (out_of_memory) result.emplace(std::unexpect, kOutOfMemory);
  channel->put(std::move(*result));
}

}  // namespace detail

template <class T>
[[nodiscard]] std::expected<T, std::string> run_on_relay_runtime(RelayTask<T> operation, std::chrono::milliseconds timeout) {
  if (on_relay_thread()) return std::unexpected(std::string(kBridgeFromRelayThread));
  const std::uint64_t failures_before = memory_failures();
  auto runtime = start_relay_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  std::shared_ptr<detail::BridgeChannel<T>> channel;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  std::shared_ptr<asio::cancellation_signal> cancel;
  try {
    channel = std::make_shared<detail::BridgeChannel<T>>();
    // The strand serialises the task with the cancellation request below:
    // Asio's cancellation signals are not thread-safe.
    strand.emplace(asio::make_strand((*runtime)->workers()));
    cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(*strand, detail::bridge_task<T>(std::move(operation), channel),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kOutOfMemory));
  }

  std::unique_lock lock(channel->mutex);
  auto ready = [&] { return channel->value.has_value() || channel->sender_gone; };
  const auto now = std::chrono::steady_clock::now();
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now))
    channel->changed.wait(lock, ready);
  else
    channel->changed.wait_until(lock, now + timeout, ready);
  // An operation that failed, ended without a word or ran out of time while
  // memory ran out failed for want of memory, whatever it says.
  const bool memory_ran_out = memory_failures() != failures_before;
  if (channel->value && (channel->value->has_value() || !memory_ran_out)) return std::move(*channel->value);
  if (channel->value || channel->sender_gone) {
    if (memory_ran_out) return std::unexpected(std::string(kOutOfMemory));
    return std::unexpected(std::string(kTimedOut));
  }
  lock.unlock();
  try {
    asio::post(*strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  } catch (const std::bad_alloc&) {
    // The task is not asked to stop; it ends by its own limits.
  }
  return std::unexpected(std::string(memory_ran_out ? kOutOfMemory : kTimedOut));
}

// Runs `fn` on a blocking-pool thread and resumes the awaiting task on its
// own executor with the result; an exception from `fn` is rethrown there, and
// a pool without a thread that can take it throws RelayThreadRefused there.
// File I/O, HTTPS calls and peer handlers go through here so that the two
// worker threads never block.
namespace detail {
template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

template <class R, class Handler, class Stored>
void complete_blocking(Handler& handler, std::exception_ptr error, std::optional<Stored>& result) {
  if constexpr (std::is_void_v<R>)
    std::move(handler)(error);
  else
    std::move(handler)(error, result ? std::move(*result) : R{});
}
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  using Signature = typename detail::BlockingSignature<R>::type;
  auto job = std::make_shared<F>(std::move(fn));
  auto initiate = [job](auto handler) {
    auto home = asio::get_associated_executor(handler);
    RelayRuntime& runtime = relay_runtime();
    auto ticket = runtime.reserve_blocking();
    if (!ticket) {
      asio::post(home, [handler = std::move(handler), error = std::make_exception_ptr(ticket.error())]() mutable {
        std::optional<Value> none;
        detail::complete_blocking<R>(handler, error, none);
      });
      return;
    }
    asio::post(runtime.blocking(),
               [job, home, handler = std::move(handler), held = std::move(*ticket)]() mutable {
                 std::exception_ptr error;
                 std::optional<Value> result;
                 try {
                   if constexpr (std::is_void_v<R>) {
                     (*job)();
                     result.emplace(true);
                   } else {
                     result.emplace((*job)());
                   }
                 } catch (...) {
                   error = std::current_exception();
                 }
                 asio::post(home, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                   detail::complete_blocking<R>(handler, error, result);
                 });
               });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiate), asio::use_awaitable);
}

}  // namespace lorquin
