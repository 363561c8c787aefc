// Starts the built quorvex binary as the end-to-end tests run it: a server's
// or a client's command line from named fields, the environment every run
// shares, and the bouncer id that a server's start-up log names.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace quorvex::test {

// A command line. The defaults are what most tests run with; an option set
// to nullopt is left out, so that the program's own default holds.
struct QuorvexArgs {
  bool server = false;
  std::uint64_t key = 0;
  std::uint16_t port = 0;
  unsigned sessions = 1;
  std::optional<std::uint64_t> interval_ms = 100;
  std::optional<std::string> client_mode{};
  std::optional<std::string> output_mode = "json";
  std::optional<std::string> target = "127.0.0.1";

  // "--server --key K --port P --sessions N --interval I --client_mode C
  // --output_mode O TARGET", without the parts left out.
  std::vector<std::string> command_line() const;
};

// The environment of a run: NO_COLOR always, so that no colour code gets into
// a text a test compares; the log filter and the worker count as given.
struct QuorvexEnv {
  std::optional<std::string> rust_log = "info";  // RUST_LOG; nullopt unsets it
  std::optional<unsigned> worker_threads{};      // TOKIO_WORKER_THREADS; nullopt inherits it

  EnvChanges changes() const;
};

ProcessOptions quorvex_options(const QuorvexArgs& args, const QuorvexEnv& env = {});
Process start_quorvex(const QuorvexArgs& args, const QuorvexEnv& env = {});
// The same inside a network namespace, through `ip netns exec` (needs root).
Process start_quorvex_in(const std::string& netns, const QuorvexArgs& args, const QuorvexEnv& env = {});
// Runs the binary to its end (killed after `timeout`).
RunResult run_quorvex(const QuorvexArgs& args, const QuorvexEnv& env, std::chrono::milliseconds timeout);

// The N of a bouncer's start-up message "Starting bouncer id N"; nullopt for
// any other message.
std::optional<std::string> bouncer_id(std::string_view message);

}  // namespace quorvex::test
