/*
 * Starts a child program with its stdout and stderr on non-blocking pipes, or both on a
 * pseudo-terminal, and lets a test read its output by lines, write its stdin or terminal, signal
 * it and collect its exit status. The constructor resolves the program and builds argv and the
 * environment before fork, then learns whether execve worked through a close-on-exec pipe. pump()
 * is where pipe output is read: it polls both pipes and appends all that is available to each
 * Capture's text, closing a pipe at its end; the line readers and wait() go through it. Each
 * Capture keeps its whole text, with consumed marking how far next_line has handed it out.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvex::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long wait() keeps reading the pipes after the child has ended: a
// grandchild that inherited them could keep them open for ever.
constexpr std::chrono::milliseconds output_after_exit{2000};

// Asked for both output pipes, or for stderr alone when stdout_pipe_size sets stdout's.
constexpr int pipe_size = 1 << 20;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Setting -1 lets later calls and the destructor see the descriptor as closed.
  fd = -1;
}

std::runtime_error system_failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// Writes all of `text` to `fd` (nothing when it is closed); throws naming `what`.
void write_whole(int fd, std::string_view text, const char* what) {
  // A partial write continues from where it stopped; EINTR repeats the same write.
  while (fd >= 0 && !text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw system_failure(what, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The program's path: as given when it contains a slash, else the first
// executable of that name on PATH (looked up here, before fork, since the
// child may only make async-signal-safe calls).
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  while (true) {
    const auto colon = dirs.find(':');
    // An empty PATH entry means the current directory: with PATH=:/bin the first candidate is
    // ./program.
    const std::string_view dir = colon == 0 ? std::string_view(".") : dirs.substr(0, colon);
    std::string candidate = std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return program;  // execve reports ENOENT
}

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> variables;
  std::vector<std::string> order;  // keep the inherited order for readability
  if (!options.clear_env) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text = *entry;
      const auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      std::string name(text.substr(0, equals));
      // emplace keeps the first value of a name listed twice in environ, and order records each
      // name once.
      if (variables.emplace(name, std::string(text.substr(equals + 1))).second) order.push_back(name);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      // A new name goes after the inherited ones; an existing name keeps its place and takes the
      // new value.
      if (variables.insert_or_assign(name, *value).second) order.push_back(name);
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& name : order) {
    // Names erased above are still in order and are skipped here.
    auto found = variables.find(name);
    if (found != variables.end()) result.push_back(name + "=" + found->second);
  }
  return result;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  if (status.exited()) return out << "exit status " << status.code;
  return out << "killed by signal " << status.signal;
}

Process::Process(const std::string& program, ProcessOptions options) {
  const std::string path = resolve_program(program);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  const std::vector<std::string> env_text = build_environment(options);
  std::vector<char*> argv;
  // argv and envp point into argv_text and env_text, which therefore must live until execve in the
  // child.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env_text) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1}, exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw system_failure("pipe", errno);
  // Sized on the read end before fork, so the child writes into the larger pipe from its first
  // byte.
  if (options.stdout_pipe_size != 0 && ::fcntl(out_pipe[0], F_SETPIPE_SZ, options.stdout_pipe_size) < 0)
    throw system_failure("F_SETPIPE_SZ", errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw system_failure("pipe", errno);
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) throw system_failure("pipe", errno);
  if (options.stdin_pipe) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw system_failure("pipe", errno);
  } else {
    // Without stdin_pipe the child reads /dev/null and sees the end of its input at once.
    in_pipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int terminal[2] = {-1, -1};  // the test's side, the child's side
  // With a terminal, stdout and stderr both go to the pty, so the pipes stay empty and output
  // comes through read_terminal.
  if (options.terminal) {
    if (::openpty(&terminal[0], &terminal[1], nullptr, nullptr, nullptr) != 0) throw system_failure("openpty", errno);
    for (int fd : terminal) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw system_failure("fork", errno);
  if (pid_ == 0) {
    // The child: only async-signal-safe calls from here to execve.
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(terminal[1] >= 0 ? terminal[1] : out_pipe[1], STDOUT_FILENO);
    ::dup2(terminal[1] >= 0 ? terminal[1] : err_pipe[1], STDERR_FILENO);
    // Default dispositions and an empty mask, whatever the test process set
    // (an ignored SIGPIPE or SIGINT would otherwise be inherited).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Dies with the test process, so no server outlives a crashed test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl sends no death signal; getppid then differs from the pid
    // taken before fork, and the child exits with 127.
    if (::getppid() != parent) ::_exit(127);
    ::execve(path.c_str(), argv.data(), envp.data());
    const int error = errno;
    (void)!::write(exec_pipe[1], &error, sizeof error);
    ::_exit(127);
  }

  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  ::close(in_pipe[0]);
  // With the write ends closed above, the parent keeps only read ends and the pty master, so each
  // pipe ends once the child and whatever inherits from it have closed theirs.
  if (terminal[1] >= 0) ::close(terminal[1]);
  terminal_fd_ = terminal[0];
  if (terminal_fd_ >= 0) ::fcntl(terminal_fd_, F_SETFL, O_NONBLOCK);
  out_.fd = out_pipe[0];
  err_.fd = err_pipe[0];
  stdin_fd_ = options.stdin_pipe ? in_pipe[1] : -1;
  for (int fd : {out_.fd, err_.fd}) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Room for a burst of output while the test is busy elsewhere: a child
    // whose pipe is full blocks in its write until the test reads.
    if (fd != out_.fd || options.stdout_pipe_size == 0) (void)::fcntl(fd, F_SETPIPE_SZ, pipe_size);
  }

  // The exec pipe closes on a successful execve; an errno arrives otherwise.
  int exec_error = 0;
  ssize_t got;
  do {
    // Ends with 0 bytes when execve closes the write end, or with the child's errno; it needs the
    // parent's copy of the write end closed first, or it would never see the end.
    got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  // The constructor throws, so no destructor runs: the child, which exits with 127, is reaped here
  // and every descriptor closed.
  if (got == sizeof exec_error) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close_fd(out_.fd);
    close_fd(err_.fd);
    close_fd(stdin_fd_);
    close_fd(terminal_fd_);
    throw system_failure("cannot run " + program, exec_error);
  }
}

// The moved-from object is left with no pid and closed descriptors, so its destructor touches
// nothing the new owner holds.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      terminal_fd_(std::exchange(other.terminal_fd_, -1)),
      out_(std::exchange(other.out_, Capture{})),
      err_(std::exchange(other.err_, Capture{})),
      status_(std::exchange(other.status_, std::nullopt)) {}

Process::~Process() {
  // A child not yet reaped is killed and waited for, so it never outlives the object.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int wait_status = 0;
    while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(stdin_fd_);
  close_fd(terminal_fd_);
  close_fd(out_.fd);
  close_fd(err_.fd);
}

bool Process::pump(Duration timeout) {
  pollfd fds[2];
  nfds_t count = 0;
  Capture* captures[2];
  for (Capture* capture : {&out_, &err_}) {
    if (capture->fd < 0) continue;
    fds[count] = pollfd{capture->fd, POLLIN, 0};
    captures[count++] = capture;
  }
  // false only once both pipes are closed; wait() then sleeps instead of polling.
  if (count == 0) return false;
  const int ready = ::poll(fds, count, static_cast<int>(std::max<Duration::rep>(timeout.count(), 0)));
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    Capture& capture = *captures[i];
    char buffer[65536];
    while (true) {
      const ssize_t got = ::read(capture.fd, buffer, sizeof buffer);
      if (got > 0) {
        capture.text.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // End of file or an error other than EAGAIN closes the pipe; EAGAIN means drained for now.
      if (got == 0 || errno != EAGAIN) close_fd(capture.fd);
      break;
    }
  }
  return true;
}

void Process::poll_output() { pump(Duration{0}); }

std::optional<std::string> Process::take_line(Capture& capture, bool at_end) {
  const auto end = capture.text.find('\n', capture.consumed);
  if (end == std::string::npos) {
    // A last line with no newline is returned only after the stream has ended: "a\nb" gives "a",
    // and "b" only at end of file.
    if (!at_end || capture.consumed >= capture.text.size()) return std::nullopt;
    std::string rest = capture.text.substr(capture.consumed);
    capture.consumed = capture.text.size();
    return rest;
  }
  std::string line = capture.text.substr(capture.consumed, end - capture.consumed);
  capture.consumed = end + 1;
  return line;
}

std::optional<std::string> Process::next_line(Stream stream, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  Capture& cap = capture(stream);
  while (true) {
    if (auto line = take_line(cap, cap.fd < 0)) return line;
    if (cap.fd < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // pump reads both streams, so waiting for stdout keeps stderr's pipe drained too.
    pump(left);
  }
}

std::optional<std::string> Process::wait_for_line(Stream stream, std::string_view needle, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    // Every line read is consumed, matching or not, so next_line never returns the lines skipped
    // here.
    auto line = next_line(stream, std::max(left, Duration{0}));
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::optional<std::string> Process::find_line(Stream stream, std::string_view needle, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  // Leaves consumed untouched and starts from the beginning each call, so text already handed out
  // by next_line is searched as well.
  Capture& cap = capture(stream);
  std::size_t searched = 0;  // start of the first line not searched yet
  while (true) {
    while (true) {
      const auto end = cap.text.find('\n', searched);
      const bool last = end == std::string::npos;
      if (last && cap.fd >= 0) break;  // an incomplete line: wait for its end
      std::string_view line = std::string_view(cap.text).substr(searched, last ? std::string::npos : end - searched);
      if (line.find(needle) != std::string_view::npos) return std::string(line);
      if (last) return std::nullopt;  // the stream has ended
      searched = end + 1;
    }
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pump(left);
  }
}

const std::string& Process::output(Stream stream) const { return stream == Stream::Stdout ? out_.text : err_.text; }

bool Process::send_signal(int signal) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, signal) == 0;
}

void Process::reap(int wait_status) {
  if (WIFEXITED(wait_status)) {
    status_ = ExitStatus::exit(WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    status_ = ExitStatus::killed(WTERMSIG(wait_status));
  }
}

bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int wait_status = 0;
  const pid_t done = ::waitpid(pid_, &wait_status, WNOHANG);
  // Only a reaped child fills in status_; 0 (still running) and -1 leave it empty.
  if (done == pid_) reap(wait_status);
  return !status_;
}

std::optional<ExitStatus> Process::wait(Duration timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Checks running() at least every 5 ms, reading output meanwhile, or sleeping once both pipes
    // are closed.
    const Duration step = std::min(left, Duration{5});
    if (!pump(step)) std::this_thread::sleep_for(step);
  }
  // The rest of the output, up to the end of both pipes.
  const auto output_deadline = Clock::now() + output_after_exit;
  // pump(20) returns as soon as data or end of file arrives, so this ends when both pipes close or
  // output_after_exit has passed.
  while (Clock::now() < output_deadline && pump(Duration{20})) {
  }
  return status_;
}

ExitStatus Process::kill() {
  send_signal(SIGKILL);
  // If the child is not reaped within 30 s, a default ExitStatus is returned.
  auto status = wait(std::chrono::seconds(30));
  return status.value_or(ExitStatus{});
}

void Process::write_stdin(std::string_view text) { write_whole(stdin_fd_, text, "write to child's stdin"); }

void Process::close_stdin() { close_fd(stdin_fd_); }

void Process::type_on_terminal(std::string_view keys) { write_whole(terminal_fd_, keys, "write to the terminal"); }

std::string Process::read_terminal(Duration timeout) {
  std::string text;
  if (terminal_fd_ < 0) return text;
  pollfd ready{terminal_fd_, POLLIN, 0};
  // Only this poll waits; the loop then drains what is there without waiting again.
  if (::poll(&ready, 1, static_cast<int>(std::max<Duration::rep>(timeout.count(), 0))) <= 0) return text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(terminal_fd_, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return text;  // EAGAIN: all there is now; EIO: the child has closed its side
  }
}

// Closing the read end stops capturing that stream; the child's later writes to it then fail with
// EPIPE or SIGPIPE.
void Process::close_output(Stream stream) { close_fd(capture(stream).fd); }

RunResult run_process(const std::string& program, ProcessOptions options, std::chrono::milliseconds timeout) {
  Process process(program, std::move(options));
  RunResult result;
  if (auto status = process.wait(timeout)) {
    result.status = *status;
  } else {
    result.timed_out = true;
    // The timed-out child is killed, and the output read until then is kept.
    result.status = process.kill();
  }
  result.out = process.output(Stream::Stdout);
  result.err = process.output(Stream::Stderr);
  return result;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // For a last line without newline, find gives npos and substr takes the rest: "a\n\nb" gives
    // "a", "", "b", and a trailing newline adds no empty line.
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace quorvex::test
