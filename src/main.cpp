// Program entry: builds the runtime, then runs the start-up routine on the
// main thread: parse the command line, install logging, start the mode task,
// wait for it and print "Done".
#include <string>
#include <utility>

#include "cli/cli.hpp"
#include "cli/options.hpp"
#include "log/log.hpp"
#include "log/tasks.hpp"
#include "client/client.hpp"
#include "server/server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/streams.hpp"

namespace quorvex {
namespace {

constexpr std::string_view banner = "https://quorvex.dev - Quorvex";
constexpr std::string_view default_listen_addr = "0.0.0.0";
// A mode task that failed ends the run with this status after "Done": a run
// that did not do its work must not look like a success.
constexpr int mode_task_failed_status = 1;

constexpr log::TaskTexts main_task{"A main task closed", "A main task panicked: "};

// Returns the process's exit status.
int run_startup(int argc, char** argv) {
  const cli::Args args = cli::Args::parse(argc, argv);
  log::install(args.output_mode == cli::OutputMode::JSON);
  LOG_DEBUG(log::target::main, "Args: {}", args.debug());
  LOG_INFO(log::target::main, "{}", banner);
  log::event(log::Level::Info, log::target::main, std::nullopt, {{"Version", cli::options::version}});

  if (!args.target && !args.server) {
    LOG_ERROR(log::target::main, "Target must be specified for client mode.");
    runtime::exit_process(2);
  }
  // A server without a target listens on every local IPv4 address.
  const std::string target = args.target.value_or(std::string(default_listen_addr));

  // Each mode's task gets its own arguments by value. (One task body choosing
  // between the two modes makes g++ 12 warn falsely inside Asio's co_spawn.)
  const auto spawn_mode_task = [&] {
    if (args.server) {
      return runtime::spawn([target, key = args.key, interval = args.interval, base_port = args.base_port,
                             num_sessions = args.num_sessions, output_mode = args.output_mode](runtime::TaskId) {
        return quorvex_server::start_server(target, key, interval, base_port, num_sessions, output_mode);
      });
    }
    return runtime::spawn([target, base_port = args.base_port, num_sessions = args.num_sessions,
                           interval = args.interval, output_mode = args.output_mode, client_mode = args.client_mode,
                           key = args.key](runtime::TaskId) {
      return quorvex_client::start_client(target, base_port, num_sessions, interval, output_mode, client_mode, key);
    });
  };
  runtime::JoinHandle mode_task = spawn_mode_task();
  const bool closed = log::log_join(log::target::main, main_task, mode_task.wait());
  (void)runtime::write_stdout("Done\n");
  return closed ? 0 : mode_task_failed_status;
}

}  // namespace
}  // namespace quorvex

int main(int argc, char** argv) {
  quorvex::runtime::prepare_process();
  quorvex::runtime::start_stream_writers();
  quorvex::runtime::start(quorvex::runtime::worker_count_from_env());
  const int status = quorvex::run_startup(argc, argv);
  // Shutting down: tasks still alive (the aggregator) end with the process,
  // printing nothing more.
  quorvex::runtime::exit_process(status);
}
