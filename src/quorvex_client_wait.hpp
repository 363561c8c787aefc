// Waiting on a socket and a timer at once without losing either: the client's
// probe races readiness, then takes what is ready itself. The coin decides
// for the probe and for a walker past its deadline which of two ready things
// goes first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include "runtime_net.hpp"

namespace quorvex::quorvex_client::detail {

// A fair coin from a per-thread generator: which of two ready things a wait
// takes first.
bool coin_flip();

// Returns once the socket has something to read (a datagram or a pending
// error) or the timer's expiry has passed, whichever comes first. Nothing is
// consumed: the caller takes the datagram with a non-blocking receive, and the
// timer keeps its expiry.
boost::asio::awaitable<void> wait_readable_or_timer(runtime::UdpSocket& socket, runtime::SteadyTimer& timer);

}  // namespace quorvex::quorvex_client::detail
