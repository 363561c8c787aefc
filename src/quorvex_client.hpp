// The client: the probe that learns the server's port range, the walkers that
// walk it with tracers, and the pacing of their start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli.hpp"

namespace quorvex::quorvex_client {

// One walker's counters: written by its walker, read by the aggregator.
struct WalkerData {
  std::atomic<std::uint64_t> pkts_sent{0};
  std::atomic<std::uint64_t> pkts_rcvd{0};
  std::atomic<std::uint64_t> pkts_lost{0};
};

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// A walker report: an increase stamped with its UTC time, or running totals
// without a timestamp.
struct WalkerStats {
  std::optional<Timestamp> timestamp;
  std::uint64_t pkts_sent = 0;
  std::uint64_t pkts_rcvd = 0;
  std::uint64_t pkts_lost = 0;
};

}  // namespace quorvex::quorvex_client

#include <boost/asio/awaitable.hpp>

namespace quorvex::quorvex_client {

// The client's mode task body.
boost::asio::awaitable<void> start_client(std::string target, std::uint16_t base_port, std::uint16_t num_sessions,
                                          std::uint64_t interval, cli::OutputMode output_mode,
                                          cli::ClientMode client_mode, std::uint64_t key);

}  // namespace quorvex::quorvex_client
