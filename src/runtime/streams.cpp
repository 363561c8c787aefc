#include "runtime/streams.hpp"

#include <cerrno>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace quorvex::runtime {
namespace {

namespace asio = boost::asio;

// How long an exit waits on readers that take nothing: enough for a reader
// that is merely busy, short enough that Ctrl-C still ends the run at once.
constexpr std::chrono::milliseconds stall_limit{50};
// How often an exit looks whether the writers got further.
constexpr std::chrono::milliseconds drain_step{1};

std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// One stream's writer thread and the count of the lines handed to it and
// not yet written. Its queue is the thread's event loop, which runs the lines
// posted to it in order.
class StreamWriter {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}

  void start() {
    if (context_ != nullptr) return;
    auto* context = new asio::io_context(1);  // lives until the process ends
    try {
      std::thread([context, work = asio::make_work_guard(*context)] { context->run(); }).detach();
    } catch (const std::system_error&) {
      delete context;  // no thread: the callers write themselves
      return;
    }
    context_ = context;
  }

  bool started() const { return context_ != nullptr; }
  std::size_t queued() const { return queued_.load(std::memory_order_acquire); }

  // Hands `text` to the thread; `written` runs there after the write, with
  // its outcome and whether the queue is empty now.
  template <typename Written>
  void queue(std::string_view text, Written written) {
    queued_.fetch_add(1, std::memory_order_relaxed);
    asio::post(*context_, [this, line = std::string(text), written] {
      const std::error_code error = written.skip() ? std::error_code{} : write_all(fd_, line);
      const bool emptied = queued_.fetch_sub(1, std::memory_order_release) == 1;
      written(error, emptied);
    });
  }

  int fd() const { return fd_; }

 private:
  const int fd_;
  asio::io_context* context_ = nullptr;
  std::atomic<std::size_t> queued_{0};
};

StreamWriter stdout_writer{STDOUT_FILENO};
StreamWriter stderr_writer{STDERR_FILENO};

// The error of a failed write to standard output until a caller has been
// told of it; 0 when there is none. Lines queued meanwhile are dropped.
std::atomic<int> stdout_failure{0};

struct StdoutWritten {
  bool skip() const { return stdout_failure.load(std::memory_order_relaxed) != 0; }
  void operator()(const std::error_code& error, bool) const {
    if (error) stdout_failure.store(error.value(), std::memory_order_relaxed);
  }
};

std::atomic<std::uint64_t> log_lines_dropped{0};
std::atomic<DropNotice> drop_notice{nullptr};

// The notice of the log lines dropped so far, once; empty when none were.
std::string take_drop_notice() {
  const DropNotice notice = drop_notice.load(std::memory_order_acquire);
  if (notice == nullptr || log_lines_dropped.load(std::memory_order_relaxed) == 0) return {};
  const std::uint64_t dropped = log_lines_dropped.exchange(0, std::memory_order_relaxed);
  return dropped == 0 ? std::string() : notice(dropped);
}

// A write failure of standard error loses only its line: there is nowhere
// to report it. Once the queue has run empty behind lines that were dropped,
// the notice follows at once.
struct StderrWritten {
  bool skip() const { return false; }
  void operator()(const std::error_code&, bool emptied) const {
    if (!emptied) return;
    if (const std::string notice = take_drop_notice(); !notice.empty())
      (void)write_all(stderr_writer.fd(), notice);
  }
};

// Lets the writers write what is queued while the readers take it; gives up
// as soon as nothing was taken for stall_limit.
void drain_writers() {
  const auto left_now = [] { return stdout_writer.queued() + stderr_writer.queued(); };
  std::size_t left = left_now();
  auto give_up = std::chrono::steady_clock::now() + stall_limit;
  while (left != 0) {
    std::this_thread::sleep_for(drain_step);
    const std::size_t now_left = left_now();
    const auto now = std::chrono::steady_clock::now();
    if (now_left < left) {
      give_up = now + stall_limit;
    } else if (now >= give_up) {
      return;
    }
    left = now_left;
  }
}

}  // namespace

void start_stream_writers() {
  stdout_writer.start();
  stderr_writer.start();
}

std::error_code write_stdout(std::string_view text) {
  if (const int failure = stdout_failure.exchange(0, std::memory_order_relaxed))
    return {failure, std::system_category()};
  if (!stdout_writer.started()) return write_all(STDOUT_FILENO, text);
  stdout_writer.queue(text, StdoutWritten{});
  return {};
}

bool stdout_has_room() { return stdout_writer.queued() < stdout_queue_lines; }

void write_stderr(std::string_view text) {
  if (!stderr_writer.started()) {
    (void)write_all(STDERR_FILENO, text);
    return;
  }
  stderr_writer.queue(text, StderrWritten{});
}

void write_log_line(std::string_view text) {
  if (!stderr_writer.started()) {
    (void)write_all(STDERR_FILENO, text);
    return;
  }
  if (stderr_writer.queued() >= stderr_queue_lines) {
    log_lines_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (const std::string notice = take_drop_notice(); !notice.empty()) stderr_writer.queue(notice, StderrWritten{});
  stderr_writer.queue(text, StderrWritten{});
}

void set_drop_notice(DropNotice notice) { drop_notice.store(notice, std::memory_order_release); }

void exit_process(int status) {
  drain_writers();
  _exit(status);
}

}  // namespace quorvex::runtime
