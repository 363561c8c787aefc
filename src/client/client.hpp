// The client: the probe that learns the server's port range, the walkers that
// walk it with tracers (walker.hpp, sharing walk_plan.hpp), and the pacing of
// their start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "cli/cli.hpp"
#include "client/walk_plan.hpp"

namespace quorvex::quorvex_client {

// ---------------------------------------------------------------- probe

// Probes `probe_addr` ("host:port") once a second until an answer carries the
// key and the probe's payload; returns that answer's first and last port.
// Ends the process (status 1) when the socket cannot be bound or connected.
boost::asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> probe_server(std::string probe_addr,
                                                                             std::uint64_t key);

// ---------------------------------------------------------------- client

// The client's mode task body.
boost::asio::awaitable<void> start_client(std::string target, std::uint16_t base_port, std::uint16_t num_sessions,
                                          std::uint64_t interval, cli::OutputMode output_mode,
                                          cli::ClientMode client_mode, std::uint64_t key);

// The IP address of the first IPv4 entry, else of the first entry; nullopt
// for an empty list. The result carries no scope id.
std::optional<boost::asio::ip::address> choose_ip_address(const std::vector<udp::endpoint>& resolved);

// One address per port from `first_port` to `last_port`, both included; empty
// when `first_port` is above `last_port`.
TargetList build_target_list(const boost::asio::ip::address& address, std::uint16_t first_port,
                             std::uint16_t last_port);

// A duration in nanoseconds as "999 ns", "1.500 µs", "1.001 ms" or "2.000 s".
std::string format_nanos(std::uint64_t ns);

}  // namespace quorvex::quorvex_client
