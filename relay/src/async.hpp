#pragma once
// The Asio side of the relay runtime, for the .cpp files that build or await
// relay tasks (never for headers that others include: Asio is heavy to
// compile). Holds the runtime itself, the bridge template that
// run_on_relay_runtime instantiates, and the hand-off to the blocking pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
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

class RelayRuntime {
 public:
  RelayRuntime();
  RelayRuntime(const RelayRuntime&) = delete;
  RelayRuntime& operator=(const RelayRuntime&) = delete;
  // Never runs: the runtime lives until the process ends.
  ~RelayRuntime() = default;

  asio::io_context& workers() { return workers_; }
  asio::io_context& blocking() { return blocking_; }

  // For the end of the process: stops both contexts, so that no handler
  // starts any more, and waits up to `grace` for every thread to finish the
  // one it runs. True when all are at rest and nothing runs outside them.
  [[nodiscard]] bool come_to_rest(std::chrono::milliseconds grace);
  // Counts work of the runtime's that runs on a thread it does not own
  // (Asio's resolver thread): see OutsideWork.
  std::atomic<int>& outside_work() { return outside_work_; }
  // The process whose threads these are (a forked child has none of them).
  int owner_pid() const { return owner_pid_; }

 private:
  void start_thread(asio::io_context& context);

  asio::io_context workers_{kRelayWorkerThreads};
  asio::io_context blocking_;
  std::mutex rest_mutex_;
  std::condition_variable rested_;
  int resting_ = 0;
  std::atomic<int> outside_work_{0};
  const int owner_pid_;
};

// Held across an operation that Asio completes on its own resolver thread,
// which the runtime cannot bring to rest: while one is held, the end of the
// process does not tear down what that thread may still touch.
class OutsideWork {
 public:
  OutsideWork() { ++relay_runtime().outside_work(); }
  ~OutsideWork() { --relay_runtime().outside_work(); }
  OutsideWork(const OutsideWork&) = delete;
  OutsideWork& operator=(const OutsideWork&) = delete;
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

template <class T>
asio::awaitable<void> bridge_task(RelayTask<T> operation, std::shared_ptr<BridgeChannel<T>> channel) {
  BridgeSender<T> sender{channel};
  auto result = co_await std::move(operation);
  channel->put(std::move(result));
}

}  // namespace detail

template <class T>
[[nodiscard]] std::expected<T, std::string> run_on_relay_runtime(RelayTask<T> operation, std::chrono::milliseconds timeout) {
  if (on_relay_thread()) return std::unexpected(std::string(kBridgeFromRelayThread));
  auto channel = std::make_shared<detail::BridgeChannel<T>>();
  RelayRuntime& runtime = relay_runtime();
  // The strand serialises the task with the cancellation request below:
  // Asio's cancellation signals are not thread-safe.
  auto strand = asio::make_strand(runtime.workers());
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, detail::bridge_task<T>(std::move(operation), channel),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));

  std::unique_lock lock(channel->mutex);
  auto ready = [&] { return channel->value.has_value() || channel->sender_gone; };
  const auto now = std::chrono::steady_clock::now();
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now))
    channel->changed.wait(lock, ready);
  else
    channel->changed.wait_until(lock, now + timeout, ready);
  if (channel->value) return std::move(*channel->value);
  lock.unlock();
  asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  return std::unexpected(std::string(kTimedOut));
}

// Runs `fn` on a blocking-pool thread and resumes the awaiting task on its
// own executor with the result; an exception from `fn` is rethrown there.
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
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Signature = typename detail::BlockingSignature<R>::type;
  auto job = std::make_shared<F>(std::move(fn));
  auto initiate = [job](auto handler) {
    auto home = asio::get_associated_executor(handler);
    asio::post(relay_runtime().blocking(), [job, home, handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          (*job)();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(home, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      } else {
        std::optional<R> result;
        try {
          result.emplace((*job)());
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(home, [handler = std::move(handler), error, result = std::move(result)]() mutable {
          std::move(handler)(error, result ? std::move(*result) : R{});
        });
      }
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiate), asio::use_awaitable);
}

}  // namespace lorquin
