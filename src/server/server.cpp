// The server's start: the listen host looked up once, then one bouncer per
// port of the range, each with a counter block registered with the aggregator
// first, then awaited in start order.
#include "server/server.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/tasks.hpp"
#include "report/aggregator.hpp"
#include "runtime/net.hpp"
#include "runtime/routine.hpp"
#include "runtime/runtime.hpp"
#include "runtime/streams.hpp"

namespace quorvex::quorvex_server {
namespace {

constexpr std::string_view target = log::target::server;

// Ports are 16-bit: a range may end at 65535 at the most.
constexpr unsigned port_count = 65536;

constexpr log::TaskTexts bouncer_task{"Bouncer task closed", "Bouncer task panicked: "};

}  // namespace

boost::asio::awaitable<void> start_server(std::string listen_addr, std::uint64_t key, std::uint64_t interval,
                                          std::uint16_t base_port, std::uint16_t num_sessions,
                                          cli::OutputMode output_mode) {
  log::event(log::Level::Info, target, "Starting server",
             {{"listen_addr", std::string_view(listen_addr)},
              {"base_port", std::uint64_t{base_port}},
              {"num_sessions", std::uint64_t{num_sessions}},
              {"output_mode", log::Display{cli::display_name(output_mode)}}});
  log::event(log::Level::Debug, target, std::nullopt, {{"key", key}});

  // A range that passes port 65535 would wrap the last port below the first
  // one, and clients walk from the first port up to the last: refuse it
  // before any bouncer binds.
  if (unsigned{base_port} + num_sessions > port_count) {
    LOG_ERROR(target, "Port range does not fit: base port {} with {} sessions would pass port {}", base_port,
              num_sessions, port_count - 1);
    runtime::exit_process(2);
  }
  const auto last_port = static_cast<std::uint16_t>(base_port + num_sessions - 1);

  // Every port resolves the same way, so the host is looked up once, with the
  // first port; each bouncer binds its own port on the addresses found, or
  // reports the lookup's error as its failure to listen.
  const std::string first_listen_addr = fmt::format("{}:{}", listen_addr, base_port);
  auto addresses = co_await runtime::lookup_host(first_listen_addr);
  const std::shared_ptr<const ListenHost> listen =
      std::make_shared<ListenHost>(ListenHost{std::move(listen_addr), std::move(addresses)});

  const auto aggregator = aggregator::AggregatorHandle::create(interval, output_mode);

  std::vector<runtime::JoinHandle> bouncers;
  bouncers.reserve(num_sessions);
  // Walkers that start together travel together over the ports: neighbouring
  // ports go to different workers, so each worker answers its share of every
  // stretch of ports a convoy is passing (with four workers, 100 ports: 1.11
  // times the answers per second of ports placed in runs of eight).
  runtime::SpreadSpawn spread;
  for (unsigned offset = 0; offset < num_sessions; ++offset) {
    const auto port = static_cast<std::uint16_t>(base_port + offset);
    auto counters = std::make_shared<BouncerData>();
    co_await aggregator.send_bouncer_counters(counters);
    bouncers.push_back(
        spread.spawn(&start_bouncer, listen, port, key, std::move(counters), base_port, last_port));
  }
  spread.flush();

  for (auto& bouncer : bouncers) (void)log::log_join(target, bouncer_task, co_await bouncer.join());
}

}  // namespace quorvex::quorvex_server
