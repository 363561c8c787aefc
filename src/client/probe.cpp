// The probe exchange: one probe a second from a connected socket until an
// answer tells the server's port range.
#include <chrono>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "log/log.hpp"
#include "runtime/net.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/streams.hpp"
#include "tracer/tracer.hpp"

namespace quorvex::quorvex_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds probe_period{1};
constexpr std::chrono::seconds pause_after_failed_send{1};
constexpr auto target = log::target::client;

// Sends the probe; a failed send is followed by a pause in which nothing is
// read and no tick is taken.
asio::awaitable<void> send_probe(runtime::UdpSocket& socket, const tracer::WireBytes& probe_bytes,
                                 const std::string& probe_addr, runtime::SteadyTimer& timer) {
  const auto [error, sent] = co_await socket.async_send(asio::buffer(probe_bytes), asio::as_tuple(asio::use_awaitable));
  if (!error) {
    LOG_INFO(target, "Probe sent to {} {} bytes", probe_addr, sent);
    co_return;
  }
  LOG_ERROR(target, "Probe error: {}", runtime::IoError::from(error).text());
  timer.expires_after(pause_after_failed_send);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Returns once the socket has something to read (a datagram or a pending
// error) or the timer's expiry has passed, whichever comes first; the loser
// is cancelled. Nothing is consumed: the caller takes the datagram with a
// non-blocking receive and looks at the clock itself.
asio::awaitable<void> wait_readable_or_timer(runtime::UdpSocket& socket, runtime::SteadyTimer& timer) {
  (void)co_await asio::experimental::make_parallel_group(
      socket.async_wait(udp::socket::wait_read, asio::deferred), timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> probe_server(std::string probe_addr, std::uint64_t key) {
  LOG_INFO(target, "Probing target {}", probe_addr);

  const udp::endpoint any_ipv4(udp::v4(), 0);
  auto bound = runtime::bind_udp(runtime::this_worker(), std::span(&any_ipv4, 1));
  if (auto* error = std::get_if<runtime::IoError>(&bound)) {
    LOG_ERROR(target, "bind() error: {}", error->text());
    runtime::exit_process(1);
  }
  runtime::UdpSocket socket = std::move(std::get<runtime::UdpSocket>(bound));

  auto connected = co_await runtime::connect_udp(socket, probe_addr);
  if (auto* error = std::get_if<runtime::IoError>(&connected)) {
    LOG_ERROR(target, "connect() error: {}", error->text());
    runtime::exit_process(1);
  }
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);

  const tracer::Tracer probe = tracer::Tracer::for_key(key);
  const tracer::WireBytes probe_bytes = probe.to_bytes();
  tracer::WireBytes buffer{};  // longer datagrams are cut
  runtime::SteadyTimer timer(socket.get_executor());

  // The probe interval: the first tick is due at once, the next ones stay on
  // the schedule fixed here; a tick missed while busy is due at the next wait,
  // one tick per wait.
  steady_clock::time_point next_tick = steady_clock::now();
  const auto tick_due = [&next_tick] { return steady_clock::now() >= next_tick; };

  for (;;) {
    // When both a tick and a datagram are ready, either is taken first with
    // an even chance; the other stays ready for the next round. A tick taken
    // first is handled as a receive that found nothing.
    boost::system::error_code error = asio::error::would_block;
    std::size_t received = 0;
    if (!runtime::coin_flip() || !tick_due()) received = socket.receive(asio::buffer(buffer), 0, error);
    if (error == asio::error::would_block && tick_due()) {
      next_tick += probe_period;
      co_await send_probe(socket, probe_bytes, probe_addr, timer);
      continue;
    }
    if (error == asio::error::would_block) {
      timer.expires_at(next_tick);
      co_await wait_readable_or_timer(socket, timer);
      continue;
    }
    if (error) {
      LOG_ERROR(target, "Probe receive error: {}", runtime::IoError::from(error).text());
      continue;
    }

    const auto answer = tracer::Tracer::from_bytes(std::span(buffer.data(), received));
    if (!answer) {
      LOG_ERROR(target, "Decode failed: {}", tracer::invalid_size);
    } else if (answer->key != key) {
      LOG_ERROR(target, "Invalid key in probe resonse");
    } else if (answer->payload != probe.payload) {
      LOG_ERROR(target, "Invalid payload in probe response");
    } else {
      LOG_INFO(target, "Probe response ports {} to {}", answer->first_port, answer->last_port);
      socket.close(ignored);
      co_return std::pair{answer->first_port, answer->last_port};
    }
  }
}

}  // namespace quorvex::quorvex_client
