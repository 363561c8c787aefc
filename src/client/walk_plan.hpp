// What the client's start and its walkers share: the plan every walker walks
// by, and the reports a walker sends back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "cli/cli.hpp"
#include "report/counters.hpp"
#include "runtime/runtime.hpp"

namespace quorvex::quorvex_client {

using report::WalkerData;
using udp = boost::asio::ip::udp;

// A walker's report to start_client. It carries no walker identity: the
// client tells reports apart by when it waits for them.
struct FirstWalk {
  std::uint64_t duration_ns = 0;
};
struct WalkReport {
  std::uint64_t duration_ns = 0;
  std::uint64_t drops = 0;  // tracers of the walk lost, or not sent because the send failed
};
using WalkerMessage = std::variant<FirstWalk, WalkReport>;
using WalkerReportChannel = runtime::Channel<WalkerMessage>;

// The addresses every walker sends to, one per port of the server's range,
// shared read-only by all walkers.
using TargetList = std::shared_ptr<const std::vector<udp::endpoint>>;

// What all walkers of a client share, in one block: a walker's frame keeps
// one pointer to it instead of a copy of each (a walker's task holds copies
// of its parameters for its whole life).
struct WalkPlan {
  WalkPlan(TargetList targets, std::uint64_t key, std::shared_ptr<WalkerReportChannel> reports,
           cli::ClientMode client_mode)
      : targets(std::move(targets)), key(key), reports(std::move(reports)), client_mode(client_mode) {}

  TargetList targets;
  std::uint64_t key = 0;
  std::shared_ptr<WalkerReportChannel> reports;
  cli::ClientMode client_mode = cli::ClientMode::Safe;
  // Set by start_client once it has started every walker.
  std::atomic<bool> all_started{false};
};

}  // namespace quorvex::quorvex_client
