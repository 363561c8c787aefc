/*
 * Turns the named fields of QuorvexArgs and QuorvexEnv into a Process's argument words and
 * environment changes. It then starts or runs the binary at QUORVEX_BINARY with them, either
 * directly or through `ip` inside a network namespace. bouncer_id picks the id out of a server's
 * start-up message.
 */
#include "support/quorvex_run.hpp"

#include "support/lab_network.hpp"

namespace quorvex::test {

std::vector<std::string> QuorvexArgs::command_line() const {
  std::vector<std::string> words;
  if (server) words.push_back("--server");
  // Key, port and sessions are always passed, even when 0; only the optional fields can be left
  // out.
  words.insert(words.end(), {"--key", std::to_string(key), "--port", std::to_string(port), "--sessions",
                             std::to_string(sessions)});
  if (interval_ms) words.insert(words.end(), {"--interval", std::to_string(*interval_ms)});
  if (client_mode) words.insert(words.end(), {"--client_mode", *client_mode});
  if (output_mode) words.insert(words.end(), {"--output_mode", *output_mode});
  // The target is pushed last, after every option.
  if (target) words.push_back(*target);
  return words;
}

EnvChanges QuorvexEnv::changes() const {
  // A nullopt rust_log becomes a nullopt value here, which removes RUST_LOG from the child's
  // environment instead of setting it.
  EnvChanges changes{{"RUST_LOG", rust_log}, {"NO_COLOR", "1"}};
  if (worker_threads) changes.emplace_back("TOKIO_WORKER_THREADS", std::to_string(*worker_threads));
  return changes;
}

ProcessOptions quorvex_options(const QuorvexArgs& args, const QuorvexEnv& env) {
  return {.args = args.command_line(), .env = env.changes()};
}

Process start_quorvex(const QuorvexArgs& args, const QuorvexEnv& env) {
  return Process(QUORVEX_BINARY, quorvex_options(args, env));
}

Process start_quorvex_in(const std::string& netns, const QuorvexArgs& args, const QuorvexEnv& env) {
  // The program started is `ip`; the binary path and its command line go to LabNetwork::exec_args,
  // which builds ip's arguments, while the environment changes are the same as for a direct start.
  return Process("ip", {.args = LabNetwork::exec_args(netns, QUORVEX_BINARY, args.command_line()),
                        .env = env.changes()});
}

RunResult run_quorvex(const QuorvexArgs& args, const QuorvexEnv& env, std::chrono::milliseconds timeout) {
  return run_process(QUORVEX_BINARY, quorvex_options(args, env), timeout);
}

std::optional<std::string> bouncer_id(std::string_view message) {
  constexpr std::string_view start = "Starting bouncer id ";
  if (!message.starts_with(start)) return std::nullopt;
  const std::string_view id = message.substr(start.size());
  // Only a non-empty run of digits reaching the end counts: "Starting bouncer id 7" gives "7", but
  // "Starting bouncer id 7 ready" and "Starting bouncer id " give nullopt.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

}  // namespace quorvex::test
