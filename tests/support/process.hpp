// Runs a program (normally the built quorvex binary) as a child process with
// its own arguments and environment, captures its standard output and
// standard error through pipes, hands out their lines as they arrive, sends
// it signals and waits for it with a time limit.
//
// Every wait takes a timeout, so a test never hangs on a child that does not
// do what it should. Output is read only inside the calls below: a test that
// is busy elsewhere for long while the child writes a lot should call
// poll_output() now and then (the pipes hold about 1 MiB each). A child still running when its Process is destroyed is
// killed (SIGKILL) and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::test {

enum class Stream { Stdout, Stderr };

// How a child ended: its exit status, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // exit status when the child exited, else -1
  int signal = 0;  // the signal that ended it, else 0

  bool exited() const { return signal == 0; }
  bool operator==(const ExitStatus&) const = default;
  static ExitStatus exit(int code) { return {code, 0}; }
  static ExitStatus killed(int signal) { return {-1, signal}; }
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// Changes to the inherited environment, in order: a value sets the variable,
// nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProcessOptions {
  std::vector<std::string> args{};  // argv[1] onwards
  EnvChanges env{};
  bool clear_env = false;   // start from an empty environment instead
  bool stdin_pipe = false;  // a pipe for write_stdin(); otherwise /dev/null
  // The capacity of the standard output pipe in bytes (at least a page, 4096):
  // a small pipe fills after a few lines, for a test of a reader that stops
  // reading. 0 keeps the roomy default.
  int stdout_pipe_size = 0;
  // Standard output and standard error on one pseudo-terminal instead of
  // pipes, as in an interactive or SSH session. The test holds its other
  // side: nothing is read from it unless read_terminal() is called, so a
  // terminal that is never read fills after a few kilobytes.
  bool terminal = false;
};

class Process {
 public:
  using Duration = std::chrono::milliseconds;

  // Starts `program` (a path, or a name looked up in PATH). Throws
  // std::runtime_error when the child cannot be started.
  Process(const std::string& program, ProcessOptions options = {});
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The next complete line of the stream (without its line end), waiting up
  // to `timeout` for it. After the stream has ended, a last line without a
  // line end is returned as well; then nullopt, as on a timeout.
  std::optional<std::string> next_line(Stream stream, Duration timeout);
  // Reads lines until one contains `needle` and returns it; the lines passed
  // over stay in output(). nullopt on timeout or end of stream.
  std::optional<std::string> wait_for_line(Stream stream, std::string_view needle, Duration timeout);
  // Waits until some line captured from the stream, from its very start
  // (whatever next_line() has handed out), contains `needle`; returns the
  // first such line. nullopt on timeout or end of stream.
  std::optional<std::string> find_line(Stream stream, std::string_view needle, Duration timeout);
  // Everything captured from the stream so far.
  const std::string& output(Stream stream) const;
  // Captures whatever the child has written by now, without waiting.
  void poll_output();

  // Sends a signal; false when the child is gone already.
  bool send_signal(int signal);
  // Waits up to `timeout` for the child to end, capturing its output
  // meanwhile (a child blocked on a full pipe could not end otherwise).
  // After the child has ended, the rest of its output is read as well.
  std::optional<ExitStatus> wait(Duration timeout);
  // Whether the child still runs (reaps it when it has ended).
  bool running();
  // SIGKILL, then wait.
  ExitStatus kill();

  // With a terminal: types `keys` on it (Ctrl-S, "\x13", stops its output;
  // Ctrl-Q, "\x11", resumes it), and reads what it shows, waiting up to
  // `timeout` for the first bytes.
  void type_on_terminal(std::string_view keys);
  std::string read_terminal(Duration timeout);

  void write_stdin(std::string_view text);
  void close_stdin();
  // Closes the reading end of a stream's pipe: the child's next write to that
  // stream fails (with EPIPE when it ignores SIGPIPE). What was captured stays.
  void close_output(Stream stream);

 private:
  struct Capture {
    int fd = -1;
    std::string text;
    std::size_t consumed = 0;  // start of the next line handed out
  };
  Capture& capture(Stream stream) { return stream == Stream::Stdout ? out_ : err_; }
  // Reads what is available on the open pipes, waiting up to `timeout` for
  // something to arrive. Returns false when both pipes are at their end.
  bool pump(Duration timeout);
  std::optional<std::string> take_line(Capture& capture, bool at_end);
  void reap(int wait_status);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int terminal_fd_ = -1;  // the test's side of the pseudo-terminal
  Capture out_;
  Capture err_;
  std::optional<ExitStatus> status_;
};

// Runs a program to its end (killing it after `timeout`) and returns how it
// ended with everything it wrote.
struct RunResult {
  ExitStatus status;
  bool timed_out = false;
  std::string out;
  std::string err;
};
RunResult run_process(const std::string& program, ProcessOptions options, std::chrono::milliseconds timeout);

// Splits text into lines (without line ends); a last line without a line end
// counts as a line.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace quorvex::test
