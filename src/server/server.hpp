// The server: one bouncer per port of the range, answering tracers that carry
// the server's key and sorting socket errors into its counters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "cli/cli.hpp"
#include "report/counters.hpp"
#include "runtime/net.hpp"
#include "runtime/routine.hpp"
#include "runtime/runtime.hpp"

namespace quorvex::quorvex_server {

using report::BouncerData;

// Where the bouncers listen: the host as given, and what looking it up found
// (its addresses, or the lookup's error). Looked up once, shared by every
// bouncer.
struct ListenHost {
  std::string host;
  std::variant<std::vector<boost::asio::ip::udp::endpoint>, runtime::IoError> addresses;
};

// A bouncer's body: binds a UDP socket to `port` on the first address of
// `listen` that takes it, then answers every tracer that carries `key` with
// the range `first_port` to `last_port`, counting into `counters`, for ever.
// A bouncer that cannot bind (or whose host was not found) ends the process
// with status 1. `bouncer_id` is the id of the bouncer's own task.
runtime::Routine start_bouncer(runtime::TaskId bouncer_id, std::shared_ptr<const ListenHost> listen,
                               std::uint16_t port, std::uint64_t key, std::shared_ptr<BouncerData> counters,
                               std::uint16_t first_port, std::uint16_t last_port);

// The server's mode task body.
boost::asio::awaitable<void> start_server(std::string listen_addr, std::uint64_t key, std::uint64_t interval,
                                          std::uint16_t base_port, std::uint16_t num_sessions,
                                          cli::OutputMode output_mode);

}  // namespace quorvex::quorvex_server
