// The asynchronous runtime every task runs on: a pool of worker threads, tasks
// with numeric ids and join handles, the diagnostic of a task that fails, and
// the process's set-up (its standard streams and exits: streams.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvex::runtime {

namespace asio = boost::asio;

using TaskId = std::uint64_t;

// A bounded multi-producer channel that works across worker threads.
template <typename T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// ---------------------------------------------------------------- counters

// Adds one to a counter that only the calling task writes (others only read
// it): a plain load and store, without the locked read-modify-write that a
// counter with several writers needs.
inline void count_one(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- the pool

// Number of worker threads: TOKIO_WORKER_THREADS when set, else the CPUs in
// the process's affinity mask. A value that is not a positive integer ends
// the process with status 101 and a diagnostic naming the variable, placed
// at `caller` (the call in the program entry).
unsigned worker_count_from_env(std::source_location caller = std::source_location::current());

// Starts the worker threads; each runs one event loop of its own, whose
// descriptors (event queue, wake-up event, timer, signal pipe) are all made
// here, before any task runs. Called once by the program entry; a failure
// ends the process with status 101 and a diagnostic placed at `caller`.
void start(unsigned workers, std::source_location caller = std::source_location::current());

// The event loop the next task is placed on (round robin over the workers).
asio::io_context& next_context();

// The number of workers, and the event loop of worker `index` modulo it.
std::size_t worker_count();
asio::io_context& worker(std::size_t index);

// How many tasks in a row go to one worker: the worker that takes the next
// one is then most likely awake already.
inline constexpr std::size_t tasks_per_turn = 8;

// ---------------------------------------------------------------- failures

// The failure a task raises when it cannot go on; escaping the task it is
// written as the task's diagnostic and becomes its join error.
class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location location);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }

 private:
  std::string message_;
  std::source_location location_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

// ---------------------------------------------------------------- tasks

enum class TaskEnd { Finished, Panicked };

struct JoinResult {
  TaskId id = 0;
  TaskEnd end = TaskEnd::Finished;
  std::optional<std::string> message;  // a panic's text, when it has one

  bool ok() const { return end == TaskEnd::Finished; }
  // JoinError::Panic(Id(7), "text", ...) or JoinError::Panic(Id(7), ...);
  // empty for a task that finished.
  std::string error_debug() const;
};

// The one-shot meeting point of a task's end and the one awaiting it: the task
// stores its result and the waiter its handler, whichever comes second
// completes the wait. An atomic phase decides who is second; nothing locks.
class JoinState {
 public:
  void complete(JoinResult result);

  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(JoinResult)>(
        [this](auto handler) { wait_with(std::make_unique<Waiter<decltype(handler)>>(std::move(handler))); },
        token);
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    // Resumes the waiter on its own executor.
    virtual void resume(JoinResult result) = 0;
  };
  template <typename Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    void resume(JoinResult result) override {
      auto executor = asio::get_associated_executor(handler, asio::system_executor());
      asio::post(executor, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    }
    Handler handler;
  };

  void wait_with(std::unique_ptr<WaiterBase> waiter);

  enum Phase : int { pending = 0, waiting = 1, done = 2 };
  std::atomic<int> phase_{pending};
  // Made when the task ends: a task that runs for ever (every walker and
  // bouncer) keeps a join state of three words instead of ten.
  std::unique_ptr<JoinResult> result_;
  std::unique_ptr<WaiterBase> waiter_;
};

// Awaiting a join handle tells how its task ended. Dropping it detaches the task.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(TaskId id, std::shared_ptr<JoinState> state) : id_(id), state_(std::move(state)) {}

  TaskId id() const { return id_; }
  // Awaited once.
  asio::awaitable<JoinResult> join();
  // For the main thread, which is not a task: blocks until the task has ended.
  JoinResult wait();

 private:
  TaskId id_ = 0;
  std::shared_ptr<JoinState> state_;
};

TaskId next_task_id();

// The event loop of the calling worker thread; next_context() when the
// caller is not a worker.
asio::io_context& this_worker();

// Completes a task's join state from the outcome of its coroutine, writing the
// diagnostic first when an exception escaped it.
void finish_task(TaskId id, JoinState& state, std::exception_ptr failure);

// Spawns `body(id)` as a new task on `context`; `body` is a callable taking
// the task's id and returning asio::awaitable<void>.
template <typename Body>
JoinHandle spawn_on(asio::io_context& context, Body body) {
  const TaskId id = next_task_id();
  auto state = std::make_shared<JoinState>();
  asio::co_spawn(
      context, [body = std::move(body), id]() mutable { return body(id); },
      [id, state](std::exception_ptr failure) { finish_task(id, *state, failure); });
  return JoinHandle{id, std::move(state)};
}

// Spawns on the next worker (round robin).
template <typename Body>
JoinHandle spawn(Body body) {
  return spawn_on(next_context(), std::move(body));
}

// ---------------------------------------------------------------- process

// Process set-up that comes before anything else: ignore SIGPIPE, give closed
// standard streams a stand-in, raise the soft open-file limit to the hard
// limit.
void prepare_process();

}  // namespace quorvex::runtime
