// The server: one bouncer per port of the range, answering tracers that carry
// the server's key and sorting socket errors into its counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli.hpp"

namespace quorvex::quorvex_server {

// One bouncer's counters: written by its bouncer, read by the aggregator.
struct BouncerData {
  std::atomic<std::uint64_t> pkts_rcvd{0};
  std::atomic<std::uint64_t> pkts_sent{0};
  std::atomic<std::uint64_t> invalid_key{0};
  std::atomic<std::uint64_t> decode_error{0};
  std::atomic<std::uint64_t> recv_error{0};
  std::atomic<std::uint64_t> send_error{0};
  std::atomic<std::uint64_t> icmp_port_unreachable{0};
  std::atomic<std::uint64_t> icmp_host_unreachable{0};
  std::atomic<std::uint64_t> icmp_network_unreachable{0};
};

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// A bouncer report: an increase stamped with its UTC time, or running totals
// without a timestamp.
struct BouncerStats {
  std::optional<Timestamp> timestamp;
  std::uint64_t pkts_rcvd = 0;
  std::uint64_t pkts_sent = 0;
  std::uint64_t invalid_key = 0;
  std::uint64_t decode_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t send_error = 0;
  std::uint64_t icmp_port_unreachable = 0;
  std::uint64_t icmp_host_unreachable = 0;
  std::uint64_t icmp_network_unreachable = 0;
};

}  // namespace quorvex::quorvex_server

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime.hpp"
#include "runtime_routine.hpp"

namespace quorvex::quorvex_server {

// A bouncer's body: binds a UDP socket to `listen_addr` ("host:port"), then
// answers every tracer that carries `key` with the range `first_port` to
// `last_port`, counting into `counters`, for ever. A failed bind ends the
// process with status 1. `bouncer_id` is the id of the bouncer's own task.
runtime::Routine start_bouncer(runtime::TaskId bouncer_id, std::string listen_addr, std::uint64_t key,
                               std::shared_ptr<BouncerData> counters, std::uint16_t first_port,
                               std::uint16_t last_port);

// The server's mode task body.
boost::asio::awaitable<void> start_server(std::string listen_addr, std::uint64_t key, std::uint64_t interval,
                                          std::uint16_t base_port, std::uint16_t num_sessions,
                                          cli::OutputMode output_mode);

}  // namespace quorvex::quorvex_server
