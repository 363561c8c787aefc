#include "quorvex_client_wait.hpp"

#include <cstdint>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvex::quorvex_client::detail {

namespace asio = boost::asio;

namespace {

// splitmix64: small, fast, and good enough to pick a side; seeded once per
// thread from the system's random source.
std::uint64_t next_random() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

bool coin_flip() { return (next_random() >> 63) != 0; }

asio::awaitable<void> wait_readable_or_timer(runtime::UdpSocket& socket, runtime::SteadyTimer& timer) {
  // The loser is cancelled; both results are ignored because the caller looks
  // at the socket and the clock again after every wake-up.
  (void)co_await asio::experimental::make_parallel_group(
      socket.async_wait(asio::ip::udp::socket::wait_read, asio::deferred), timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace quorvex::quorvex_client::detail
