// Lean task bodies for the tasks that exist by the thousand (one per port or
// per session): a plain C++ coroutine whose frame is the task's whole state.
//
// Why not an asio awaitable: a Routine needs no entry frame, no per-task
// thread object and no executor kept in every frame; it is resumed straight
// from the completion handler of the operation it awaits. As an asio task a
// bouncer cost nearly twice the memory. What a walker's and a bouncer's
// session cost now, frame included, tests/session_memory_test.cpp measures
// and holds within 1 KiB.
//
// A Routine is spawned like any task (an id, a join handle, the failure
// diagnostic of an exception that escapes it). It awaits with the small
// awaiters below and is always resumed on its own worker, so a routine and
// its sockets stay on one thread.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include "runtime/runtime.hpp"

namespace quorvex::runtime {

class Routine {
 public:
  struct promise_type {
    TaskId id = 0;
    asio::io_context* context = nullptr;  // the worker it runs on
    std::shared_ptr<JoinState> join;
    std::exception_ptr failure;

    Routine get_return_object() noexcept { return Routine{Handle::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    // The frame goes first, then the join state learns how the task ended.
    auto final_suspend() noexcept {
      struct Finish {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          const TaskId id = self.promise().id;
          std::shared_ptr<JoinState> join = std::move(self.promise().join);
          std::exception_ptr failure = std::move(self.promise().failure);
          self.destroy();
          if (join) finish_task(id, *join, std::move(failure));
        }
        void await_resume() noexcept {}
      };
      return Finish{};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { failure = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Routine(Routine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Routine& operator=(Routine&&) = delete;
  ~Routine() {
    if (handle_) handle_.destroy();
  }

  // Hands the unstarted coroutine over to whoever resumes it.
  Handle release() { return std::exchange(handle_, {}); }

 private:
  explicit Routine(Handle handle) : handle_(handle) {}
  Handle handle_;
};

namespace detail {
// Whether a routine function takes a parameter by reference, which would
// outlive the spawner's argument. (A lambda's parameters are not checked.)
template <typename Body>
struct takes_reference : std::false_type {};
template <typename R, typename... Params>
struct takes_reference<R (*)(Params...)> : std::disjunction<std::is_reference<Params>...> {};

// Makes the routine `body(id, args...)` for `context`, unstarted, into `made`.
template <typename Body, typename... Args>
JoinHandle make_routine(asio::io_context& context, Routine::Handle& made, Body body, Args&&... args) {
  static_assert(std::is_empty_v<Body> || std::is_function_v<std::remove_pointer_t<Body>>,
                "a routine keeps what it needs in its parameters, not in captures");
  static_assert(!takes_reference<Body>::value,
                "a routine keeps what it needs in its parameters: by value or by pointer, never by reference");
  const TaskId id = next_task_id();
  auto join = std::make_shared<JoinState>();
  made = body(id, std::forward<Args>(args)...).release();
  made.promise().id = id;
  made.promise().context = &context;
  made.promise().join = join;
  return JoinHandle{id, std::move(join)};
}
}  // namespace detail

// Spawns `body(id, args...)` as a new task on `context`. `body` is a
// coroutine function returning a Routine (a function, or a lambda without
// captures): whatever the task needs goes into its parameters, which live in
// its frame. A capture would not: the closure is gone once the task is
// spawned.
template <typename Body, typename... Args>
JoinHandle spawn_routine_on(asio::io_context& context, Body body, Args&&... args) {
  Routine::Handle routine;
  JoinHandle handle = detail::make_routine(context, routine, body, std::forward<Args>(args)...);
  asio::post(context, [routine] { routine.resume(); });
  return handle;
}

// Spawns on the next worker (the same placement as spawn()).
template <typename Body, typename... Args>
JoinHandle spawn_routine(Body body, Args&&... args) {
  return spawn_routine_on(next_context(), body, std::forward<Args>(args)...);
}

// Spawns a group of routines whose neighbours meet the same peers at the same
// moments (the bouncers of neighbouring ports, which a convoy of walkers
// reaches together): routine i of the group runs on worker i modulo the
// workers, so each worker takes an even share of every stretch of the group.
// Spawned one by one, that would post to another worker with each spawn and
// wake it each time; instead each worker's routines are held until it has
// tasks_per_turn of them, and then start together. The rest start when the
// group is flushed or dropped.
class SpreadSpawn {
 public:
  SpreadSpawn() : held_(worker_count()) {
    for (auto& routines : held_) routines.reserve(tasks_per_turn);
  }
  SpreadSpawn(const SpreadSpawn&) = delete;
  SpreadSpawn& operator=(const SpreadSpawn&) = delete;
  ~SpreadSpawn() { flush(); }

  template <typename Body, typename... Args>
  JoinHandle spawn(Body body, Args&&... args) {
    const std::size_t index = spawned_++ % held_.size();
    asio::io_context& context = worker(index);
    Routine::Handle routine;
    JoinHandle handle = detail::make_routine(context, routine, body, std::forward<Args>(args)...);
    held_[index].push_back(routine);  // within the room reserved
    if (held_[index].size() == tasks_per_turn) start(context, held_[index]);
    return handle;
  }

  // Starts every routine still held.
  void flush() {
    for (std::size_t index = 0; index < held_.size(); ++index)
      if (!held_[index].empty()) start(worker(index), held_[index]);
  }

 private:
  static void start(asio::io_context& context, std::vector<Routine::Handle>& routines) {
    asio::post(context, [routines = std::exchange(routines, {})] {
      for (Routine::Handle routine : routines) routine.resume();
    });
    routines.reserve(tasks_per_turn);
  }

  std::vector<std::vector<Routine::Handle>> held_;  // per worker
  std::size_t spawned_ = 0;
};

// For awaiters whose completion handlers may meet an exception, which must
// be raised in the routine's body and not in the event loop: the handler
// parks it in the routine's failure slot, and the awaiter raises it again
// when the routine resumes (clearing the slot, so that a body that catches
// it does not end as failed).
inline void park_failure(Routine::Handle routine, std::exception_ptr failure) {
  routine.promise().failure = std::move(failure);
}
inline void raise_parked_failure(Routine::Handle routine) {
  if (std::exception_ptr failure = std::exchange(routine.promise().failure, nullptr))
    std::rethrow_exception(std::move(failure));
}

// `co_await routine_context()` in a routine's body: the event loop the
// routine runs on, for the sockets and timers it makes.
class routine_context {
 public:
  bool await_ready() const noexcept { return false; }
  bool await_suspend(Routine::Handle routine) noexcept {
    context_ = routine.promise().context;
    return false;
  }
  asio::io_context& await_resume() const noexcept { return *context_; }

 private:
  asio::io_context* context_ = nullptr;
};

// `co_await ready<what>(socket)`: resumes the routine once `socket` is ready
// to read or to write, or its wait is cancelled. For the tasks that exist by
// the thousand and keep their sockets non-blocking: they try the call, and
// wait only when it would block. g++ gives every co_await of a coroutine a
// slot of its own in the frame, and a generic awaiter of any asio operation
// holds the operation's arguments and results in it; this one holds one word
// (the kind of wait is part of its type), and the wait's handler one. (It took
// a quarter off the bouncer's frame; tests/session_memory_test.cpp shows the
// frames' sizes.)
template <typename Socket, asio::socket_base::wait_type What>
class Ready {
 public:
  explicit Ready(Socket& socket) : socket_(socket) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> routine) {
    socket_.async_wait(What, [routine](const boost::system::error_code&) { routine.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  Socket& socket_;
};

template <asio::socket_base::wait_type What, typename Socket>
Ready<Socket, What> ready(Socket& socket) {
  return Ready<Socket, What>(socket);
}

// `co_await yield()`: lets the other tasks of the routine's worker run
// first, then resumes the routine.
struct yield {
  bool await_ready() const noexcept { return false; }
  void await_suspend(Routine::Handle routine) {
    asio::post(*routine.promise().context, [routine] { routine.resume(); });
  }
  void await_resume() const noexcept {}
};

// `co_await send(channel, value)`: sends `value` into a channel that the
// workers share, waiting while it is full; true when the channel took it. The
// send completes on whichever worker takes the value, so the routine is
// resumed through its own worker's queue.
template <typename T>
class send {
 public:
  send(Channel<T>& channel, T& value) : channel_(channel), value_(value) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(Routine::Handle routine) {
    channel_.async_send(boost::system::error_code{}, std::move(value_),
                        asio::bind_executor(*routine.promise().context,
                                            [this, routine](const boost::system::error_code& error) {
                                              taken_ = !error;
                                              routine.resume();
                                            }));
  }
  bool await_resume() const noexcept { return taken_; }

 private:
  Channel<T>& channel_;
  T& value_;
  bool taken_ = false;
};

}  // namespace quorvex::runtime
