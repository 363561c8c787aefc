// Lean task bodies for the tasks that exist by the thousand (one per port or
// per session): a plain C++ coroutine whose frame is the task's whole state.
//
// A Routine is spawned like any task (an id, a join handle, the failure
// diagnostic of an exception that escapes it) but, unlike an asio awaitable,
// it needs no entry frame, no per-task thread object and no executor kept in
// every frame: it is resumed straight from the completion handler of the
// operation it awaits. A Step is a coroutine a routine awaits, for a part of
// its work with a result of its own; its frames are recycled per thread so
// that a step per tracer allocates nothing.
//
// Asio operations are awaited with the completion token `use_routine`: the
// operation's results come back as a tuple, errors included, and nothing
// throws. The routine is always resumed on the worker the operation belongs
// to, so a routine and its sockets stay on one thread.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime.hpp"

namespace quorvex::runtime {

// ---------------------------------------------------------------- frames

// Frames of steps: blocks of a few sizes kept on a free list of the thread
// that frees them, so a step made and ended per tracer costs no allocation
// after the first. (A routine's frame lives as long as its task and comes
// from the heap.)
void* allocate_frame(std::size_t size);
void free_frame(void* frame, std::size_t size) noexcept;

// ---------------------------------------------------------------- Routine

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
}  // namespace detail

// Spawns `body(id, args...)` as a new task on `context`. `body` is a
// coroutine function returning a Routine (a function, or a lambda without
// captures): whatever the task needs goes into its parameters, which live in
// its frame. A capture would not: the closure is gone once the task is
// spawned.
template <typename Body, typename... Args>
JoinHandle spawn_routine_on(asio::io_context& context, Body body, Args&&... args) {
  static_assert(std::is_empty_v<Body> || std::is_function_v<std::remove_pointer_t<Body>>,
                "a routine keeps what it needs in its parameters, not in captures");
  static_assert(!detail::takes_reference<Body>::value,
                "a routine keeps what it needs in its parameters: by value or by pointer, never by reference");
  const TaskId id = next_task_id();
  auto join = std::make_shared<JoinState>();
  Routine::Handle handle = body(id, std::forward<Args>(args)...).release();
  handle.promise().id = id;
  handle.promise().context = &context;
  handle.promise().join = join;
  asio::post(context, [handle] { handle.resume(); });
  return JoinHandle{id, std::move(join)};
}

// Spawns on the next worker (the same placement as spawn()).
template <typename Body, typename... Args>
JoinHandle spawn_routine(Body body, Args&&... args) {
  return spawn_routine_on(next_context(), body, std::forward<Args>(args)...);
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

// ---------------------------------------------------------------- Step

// A coroutine awaited by a routine (or by another step), returning a T.
// Started when awaited; a step that ends without waiting for anything hands
// its result over without suspending its awaiter.
template <typename T>
class Step {
 public:
  struct promise_type {
    std::coroutine_handle<> awaiter;
    bool running_inline = false;  // started by the awaiter and not yet suspended
    std::optional<T> value;
    std::exception_ptr failure;

    static void* operator new(std::size_t size) { return allocate_frame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { free_frame(frame, size); }

    Step get_return_object() noexcept { return Step{Handle::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        // Nothing of this frame is touched after the awaiter is resumed:
        // the awaiter destroys it.
        void await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          if (!self.promise().running_inline) self.promise().awaiter.resume();
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    template <typename U>
    void return_value(U&& result) {
      value.emplace(std::forward<U>(result));
    }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Step(Step&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Step& operator=(Step&&) = delete;
  ~Step() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  // Runs the step at once; the awaiter is suspended only when the step waits.
  bool await_suspend(std::coroutine_handle<> awaiter) {
    promise_type& promise = handle_.promise();
    promise.awaiter = awaiter;
    promise.running_inline = true;
    handle_.resume();
    promise.running_inline = false;
    return !handle_.done();
  }
  T await_resume() {
    promise_type& promise = handle_.promise();
    if (promise.failure) std::rethrow_exception(promise.failure);
    return std::move(*promise.value);
  }

 private:
  explicit Step(Handle handle) : handle_(handle) {}
  Handle handle_;
};

// ---------------------------------------------------------------- asio operations

// The completion token that makes an asio operation awaitable in a routine or
// a step: `auto [error, size] = co_await socket.async_receive_from(..., use_routine);`
// The routine is resumed by the operation's own I/O object, on its worker.
struct use_routine_t {};
inline constexpr use_routine_t use_routine{};

// The same for an operation of an object shared between workers (a channel):
// the routine is resumed through `executor`, its own worker's.
struct use_routine_on {
  asio::io_context::executor_type executor;
};

namespace detail {

template <typename... Results>
struct RoutineHandler {
  std::coroutine_handle<> routine;
  std::optional<std::tuple<Results...>>* results;

  template <typename... Args>
  void operator()(Args&&... args) {
    results->emplace(std::forward<Args>(args)...);
    routine.resume();
  }
};

template <typename... Results>
struct RoutineHandlerOn : RoutineHandler<Results...> {
  using executor_type = asio::io_context::executor_type;
  executor_type executor;
  executor_type get_executor() const noexcept { return executor; }
};

template <typename Token, typename Initiation, typename InitArgs, typename... Results>
class RoutineAwaiter {
 public:
  template <typename I, typename... A>
  RoutineAwaiter(const Token& token, I&& initiation, A&&... args)
      : token_(token), initiation_(std::forward<I>(initiation)), args_(std::forward<A>(args)...) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> routine) {
    std::apply([&](auto&&... args) { std::move(initiation_)(handler(routine), std::move(args)...); },
               std::move(args_));
  }
  std::tuple<Results...> await_resume() { return std::move(*results_); }

 private:
  auto handler(std::coroutine_handle<> routine) {
    if constexpr (std::is_same_v<Token, use_routine_on>)
      return RoutineHandlerOn<Results...>{{routine, &results_}, token_.executor};
    else
      return RoutineHandler<Results...>{routine, &results_};
  }

  [[no_unique_address]] Token token_;
  Initiation initiation_;
  InitArgs args_;
  std::optional<std::tuple<Results...>> results_;
};

template <typename Token, typename Signature>
struct RoutineResult;

template <typename Token, typename R, typename... Args>
struct RoutineResult<Token, R(Args...)> {
  template <typename Initiation, typename... InitArgs>
  static auto initiate(Initiation&& initiation, const Token& token, InitArgs&&... args) {
    return RoutineAwaiter<Token, std::decay_t<Initiation>, std::tuple<std::decay_t<InitArgs>...>,
                          std::decay_t<Args>...>(token, std::forward<Initiation>(initiation),
                                                 std::forward<InitArgs>(args)...);
  }
};

}  // namespace detail

namespace detail {
template <typename T>
asio::awaitable<std::optional<T>> optional_result(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

// Runs an asio awaitable on `context` to its end, for a routine or a step:
// set-up work such as a name lookup, never the per-datagram path (the
// awaitable costs frames of its own while it runs). An exception escaping it
// is raised again in the awaiter.
template <typename T>
Step<T> run_awaitable(asio::io_context& context, asio::awaitable<T> work) {
  auto [failure, result] = co_await asio::co_spawn(context, detail::optional_result(std::move(work)), use_routine);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace quorvex::runtime

namespace boost::asio {

template <typename Signature>
struct async_result<quorvex::runtime::use_routine_t, Signature>
    : quorvex::runtime::detail::RoutineResult<quorvex::runtime::use_routine_t, Signature> {};

template <typename Signature>
struct async_result<quorvex::runtime::use_routine_on, Signature>
    : quorvex::runtime::detail::RoutineResult<quorvex::runtime::use_routine_on, Signature> {};

}  // namespace boost::asio
