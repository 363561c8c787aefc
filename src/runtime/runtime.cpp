#include "runtime/runtime.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/net.hpp"
#include "runtime/streams.hpp"
#include "text/decimal.hpp"
#include "text/unicode.hpp"

namespace quorvex::runtime {
namespace {

constexpr std::string_view worker_threads_variable = "TOKIO_WORKER_THREADS";
constexpr const char* worker_thread_name = "tokio-runtime-worker";
// Linux keeps 15 bytes of a thread's name (and refuses longer ones), so
// `top -H` and `ps -L` show a worker as "tokio-runtime-w".
constexpr std::size_t os_thread_name_bytes = 15;
constexpr unsigned max_workers = 100000;

thread_local const char* current_thread_name = "main";
thread_local asio::io_context* current_worker = nullptr;
std::atomic<bool> panicked_before{false};
std::atomic<TaskId> last_task_id{0};

// The worker pool. Each worker owns one event loop and runs it on its own
// thread, so a task stays on one thread and its operations never contend with
// other workers' queues.
struct Pool {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<std::size_t> next{0};
};
Pool* pool = nullptr;

// Source paths as the diagnostic shows them: from the "src/" (or "tests/")
// directory on, whatever directory the build ran in.
std::string_view short_path(std::string_view path) {
  for (std::string_view dir : {"/src/", "/tests/", "/bench/"}) {
    if (auto at = path.rfind(dir); at != std::string_view::npos) return path.substr(at + 1);
  }
  return path;
}

// Writes the diagnostic of an unhandled failure to standard error: an empty
// line, "thread '{name}' ({tid}) panicked at {file}:{line}:{column}:", the
// message, and after the first diagnostic of the process a one-line note.
void write_panic_diagnostic(std::string_view message, const std::source_location& location) {
  std::string text = fmt::format("\nthread '{}' ({}) panicked at {}:{}:{}:\n{}\n", current_thread_name,
                                 static_cast<long>(gettid()), short_path(location.file_name()),
                                 location.line(), location.column(), message);
  if (!panicked_before.exchange(true)) text += "note: this program records no backtraces\n";
  write_stderr(text);
}

// A runtime that cannot be built: the diagnostic names the program entry's
// call, where the build was asked for, not a line of this file.
[[noreturn]] void fail_start(std::string message, const std::source_location& caller) {
  write_panic_diagnostic(message, caller);
  exit_process(101);
}

// Named by the thread that starts it, so the name is there as soon as
// start() returns.
void set_os_thread_name(std::thread& thread, std::string_view name) {
  char kept[os_thread_name_bytes + 1] = {};
  name.copy(kept, os_thread_name_bytes);
  (void)pthread_setname_np(thread.native_handle(), kept);
}

}  // namespace

Panic::Panic(std::string message, std::source_location location)
    : message_(std::move(message)), location_(location) {}

void panic(std::string message, std::source_location location) {
  throw Panic(std::move(message), location);
}


unsigned worker_count_from_env(std::source_location caller) {
  const char* raw = std::getenv(worker_threads_variable.data());
  if (raw == nullptr) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
  }
  const std::string_view text = raw;
  const decimal::Reading<std::uint64_t> count = decimal::read(text);
  if (count.error)
    fail_start(fmt::format("\"{}\" must be usize, error: {}, value: {}", worker_threads_variable,
                           decimal::error_text(*count.error), text),
               caller);
  if (count.value == 0) fail_start(fmt::format("\"{}\" cannot be set to 0", worker_threads_variable), caller);
  // More workers than the process may have threads cannot be started; the
  // thread creation below reports that as a failed build.
  return count.value > max_workers ? max_workers : static_cast<unsigned>(count.value);
}

void start(unsigned workers, std::source_location caller) {
  pool = new Pool;  // lives until the process ends
  try {
    pool->contexts.reserve(workers);
    pool->guards.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      // One thread runs each event loop, and a socket is only ever used by
      // the task that owns it, on that loop: the per-socket locks of the
      // reactor are not needed. The loop's queue stays locked, since tasks
      // and channels on other workers post to it.
      pool->contexts.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
      // Asio would make a loop's reactor (epoll, eventfd and timerfd) with
      // its first socket or timer, and the process's signal pipe with the
      // first signal set, and a process short of descriptors would then fail
      // inside whichever task came first. The signal service makes both,
      // registering the pipe with this loop, so a runtime that cannot have
      // them is not built at all.
      asio::use_service<asio::detail::signal_set_service>(*pool->contexts.back());
      pool->guards.push_back(asio::make_work_guard(*pool->contexts.back()));
    }
    for (unsigned i = 0; i < workers; ++i) {
      asio::io_context* context = pool->contexts[i].get();
      std::thread worker([context] {
        current_thread_name = worker_thread_name;
        current_worker = context;
        context->run();
      });
      set_os_thread_name(worker, worker_thread_name);
      worker.detach();
    }
  } catch (const boost::system::system_error& error) {  // the event loop's descriptors
    fail_start(fmt::format("Failed building the Runtime: {}", IoError::from(error.code()).debug()), caller);
  } catch (const std::system_error& error) {  // the threads
    fail_start(fmt::format("Failed building the Runtime: {}", IoError::os(error.code().value()).debug()), caller);
  } catch (const std::bad_alloc&) {
    fail_start(fmt::format("Failed building the Runtime: {}", IoError::os(ENOMEM).debug()), caller);
  }
}

asio::io_context& next_context() {
  // Tasks go to the workers in runs of a few: the worker that takes the next
  // one is then most likely awake already. Waking a sleeping worker for every
  // task made starting thousands of sockets five times slower, and answering
  // over thousands of ports slower too.
  const std::size_t workers = pool->contexts.size();
  const std::size_t task = pool->next.fetch_add(1, std::memory_order_relaxed);
  const std::size_t index = (task / tasks_per_turn) % workers;
  return *pool->contexts[index];
}

std::size_t worker_count() { return pool->contexts.size(); }

asio::io_context& worker(std::size_t index) { return *pool->contexts[index % pool->contexts.size()]; }

asio::io_context& this_worker() { return current_worker != nullptr ? *current_worker : next_context(); }

TaskId next_task_id() { return last_task_id.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string JoinResult::error_debug() const {
  if (end == TaskEnd::Finished) return {};
  if (message) return fmt::format("JoinError::Panic(Id({}), {}, ...)", id, unicode::debug_quoted(*message));
  return fmt::format("JoinError::Panic(Id({}), ...)", id);
}

void JoinState::complete(JoinResult result) {
  result_ = std::make_unique<JoinResult>(std::move(result));
  if (phase_.exchange(done, std::memory_order_acq_rel) == waiting) waiter_->resume(std::move(*result_));
}

void JoinState::wait_with(std::unique_ptr<WaiterBase> waiter) {
  waiter_ = std::move(waiter);
  int expected = pending;
  if (!phase_.compare_exchange_strong(expected, waiting, std::memory_order_acq_rel))
    waiter_->resume(std::move(*result_));  // the task has ended already
}

void finish_task(TaskId id, JoinState& state, std::exception_ptr failure) {
  JoinResult result{id, TaskEnd::Finished, std::nullopt};
  if (failure) {
    result.end = TaskEnd::Panicked;
    try {
      std::rethrow_exception(failure);
    } catch (const Panic& p) {
      write_panic_diagnostic(p.message(), p.location());
      result.message = p.message();
    } catch (const std::exception& e) {
      write_panic_diagnostic(e.what(), std::source_location::current());
      result.message = e.what();
    } catch (...) {
      write_panic_diagnostic("Box<dyn Any>", std::source_location::current());
    }
  }
  state.complete(std::move(result));
}

asio::awaitable<JoinResult> JoinHandle::join() { co_return co_await state_->async_wait(asio::use_awaitable); }

JoinResult JoinHandle::wait() {
  return asio::co_spawn(next_context(), join(), asio::use_future).get();
}

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  // A standard stream that was closed at start would be the lowest free
  // descriptor, and the next socket or event queue would take its number:
  // report lines would then go into a socket. /dev/null takes the place.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  // One descriptor per session: the usual soft limit of 1024 would stop runs
  // of more than about a thousand sessions.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace quorvex::runtime
