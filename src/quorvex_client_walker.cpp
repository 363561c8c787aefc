// The walker task: one socket, one tracer at a time to every address of the
// target list, pass after pass, each answer awaited until a fixed deadline.
#include <chrono>
#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "quorvex_client.hpp"
#include "quorvex_client_wait.hpp"
#include "runtime_routine.hpp"
#include "tracer.hpp"

namespace quorvex::quorvex_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr auto target = log::target::client;
constexpr auto relaxed = std::memory_order_relaxed;

// The walker's socket, bound to any address and port; a walker that cannot
// bind ends the process. A coroutine of its own, so that the bind's state is
// gone once the socket is bound.
asio::awaitable<runtime::UdpSocket> bind_any() {
  auto bound = co_await runtime::bind_udp("0.0.0.0:0");
  if (auto* error = std::get_if<runtime::IoError>(&bound)) {
    LOG_ERROR(target, "Walker unable to bind socket: {}", error->text());
    runtime::exit_process(1);
  }
  co_return std::move(std::get<runtime::UdpSocket>(bound));
}

std::uint64_t nanos_between(steady_clock::time_point start, steady_clock::time_point end) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
}

}  // namespace

std::string socket_debug(runtime::UdpSocket& socket) {
  boost::system::error_code error;
  const udp::endpoint local = socket.local_endpoint(error);
  return fmt::format("UdpSocket {{ io: PollEvented {{ io: Some(UdpSocket {{ addr: {}, fd: {} }}) }} }}",
                     runtime::format_endpoint(local), socket.native_handle());
}

bool check_tracer(std::uint64_t seq, std::uint64_t key, std::uint64_t payload, const ReceiveBuffer& buffer,
                  std::size_t len) {
  const auto answer = tracer::Tracer::from_bytes(std::span(buffer.data(), len));
  if (!answer) {
    LOG_ERROR(target, "Error in check_tracer: {}", tracer::invalid_size);
    return false;
  }
  if (answer->seq != seq) {
    LOG_ERROR(target, "Invalid seq, expected {} got {}", seq, answer->seq);
    return false;
  }
  if (answer->key != key) {
    LOG_ERROR(target, "Invalid key, got {}", answer->key);
    return false;
  }
  if (answer->payload != payload) {
    LOG_ERROR(target, "Invalid payload");
    return false;
  }
  return true;
}

void ReplyDeadline::arm(steady_clock::time_point deadline) {
  deadline_ = deadline;
  if (!running_) start();
}

void ReplyDeadline::start() {
  running_ = true;
  timer_.expires_at(deadline_);
  timer_.async_wait([this](const boost::system::error_code& error) {
    running_ = false;
    if (error) return;
    if (passed()) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    } else {
      start();  // the walker has moved on to a later deadline
    }
  });
}

runtime::Step<ReplyOutcome> wait_check_response(runtime::UdpSocket& socket, const udp::endpoint& to, ReceiveBuffer& buffer,
                                                std::uint64_t seq, std::uint64_t key, std::uint64_t payload,
                                                steady_clock::duration timeout, ReplyDeadline& deadline) {
  deadline.arm(steady_clock::now() + timeout);

  for (;;) {
    // When a datagram is waiting and the deadline has passed, either is taken
    // first with an even chance. A datagram not taken stays in the socket.
    if (deadline.passed() && detail::coin_flip()) co_return TimedOut{};

    // The receive is tried at once and otherwise left to the event loop; a
    // datagram it has taken is never dropped, also when the deadline cancels
    // the receive at the same moment.
    udp::endpoint source;
    const auto [error, received] =
        co_await socket.async_receive_from(asio::buffer(buffer), source, runtime::use_routine);
    if (error == asio::error::operation_aborted || error == asio::error::would_block) {
      if (deadline.passed()) co_return TimedOut{};
      continue;
    }
    if (error) co_return runtime::IoError::from(error);

    if (source != to) {
      LOG_DEBUG(target, "Ignoring response from {}", runtime::format_endpoint(source));
      continue;
    }
    if (check_tracer(seq, key, payload, buffer, received)) co_return Answered{received, source};
  }
}

runtime::Routine run_walker(runtime::TaskId walker_id, TargetList targets, std::uint64_t key,
                            std::shared_ptr<WalkerData> counters, std::shared_ptr<WalkerReportChannel> reports,
                            cli::ClientMode client_mode) {
  if (log::enabled(log::Level::Debug, target)) {
    const std::string message = fmt::format("Starting walker id {}", walker_id);
    log::event(log::Level::Debug, target, message, {{"key", key}});
  }

  asio::io_context& context = co_await runtime::routine_context();
  runtime::UdpSocket socket = co_await runtime::run_awaitable(context, bind_any());
  LOG_DEBUG(target, "Walker {} bind: {}", walker_id, socket_debug(socket));
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);

  tracer::Tracer tracer = tracer::Tracer::for_key(key);
  ReceiveBuffer buffer{};
  ReplyDeadline deadline(socket);
  bool reporting = true;
  std::uint64_t last_lost = 0;
  steady_clock::time_point walk_start = steady_clock::now();
  // Reports go through a channel shared by all workers; the walker goes on on
  // its own.
  const runtime::use_routine_on on_own_worker{context.get_executor()};

  for (;;) {
    for (const udp::endpoint& to : *targets) {
      ++tracer.seq;  // wraps; a number whose send failed is not used again
      const tracer::WireBytes bytes = tracer.to_bytes();
      // Sent at once, without queueing behind the event loop: a UDP send
      // almost never has to wait, and when it does the socket's writability
      // is awaited and the send tried again.
      boost::system::error_code send_error;
      std::size_t sent = 0;
      for (;;) {
        sent = socket.send_to(asio::buffer(bytes), to, 0, send_error);
        if (send_error != asio::error::would_block) break;
        (void)co_await socket.async_wait(udp::socket::wait_write, runtime::use_routine);
      }
      if (send_error) {
        LOG_ERROR(target, "Walker {} send_to() error: {}", walker_id, runtime::IoError::from(send_error).text());
        // No pause, but the other tasks of this worker get their turn.
        (void)co_await asio::post(context, runtime::use_routine);
        continue;
      }
      LOG_DEBUG(target, "Walker {} sent tracer to {} {} bytes", walker_id, runtime::format_endpoint(to), sent);
      counters->pkts_sent.fetch_add(1, relaxed);

      const ReplyOutcome outcome =
          co_await wait_check_response(socket, to, buffer, tracer.seq, tracer.key, tracer.payload, reply_timeout, deadline);
      if (const auto* answered = std::get_if<Answered>(&outcome)) {
        LOG_DEBUG(target, "Tracer received, len: {} src: {}", answered->len, runtime::format_endpoint(answered->source));
        counters->pkts_rcvd.fetch_add(1, relaxed);
      } else if (std::holds_alternative<TimedOut>(outcome)) {
        LOG_DEBUG(target, "Walker {} timeout on {}", walker_id, runtime::format_endpoint(to));
        counters->pkts_lost.fetch_add(1, relaxed);
      } else {
        LOG_ERROR(target, "Walker {} receive error: {}", walker_id, std::get<runtime::IoError>(outcome).text());
      }
    }

    if (reporting) {
      const steady_clock::time_point walk_end = steady_clock::now();
      const std::uint64_t duration_ns = nanos_between(walk_start, walk_end);
      if (client_mode == cli::ClientMode::Safe) {
        const std::uint64_t lost = counters->pkts_lost.load(relaxed);
        const std::uint64_t drops = lost - last_lost;
        // A report that cannot be delivered is dropped; the walker goes on.
        (void)co_await reports->async_send(boost::system::error_code{}, WalkReport{duration_ns, drops}, on_own_worker);
        if (drops == 0) {
          reporting = false;
        } else {
          last_lost = lost;
          walk_start = walk_end;
        }
      } else {
        (void)co_await reports->async_send(boost::system::error_code{}, FirstWalk{duration_ns}, on_own_worker);
        reporting = false;
      }
    }

    // A walk over an empty list waits for nothing; one reply timeout per walk
    // keeps such a walker from holding its worker.
    if (targets->empty()) {
      runtime::SteadyTimer pause(context, reply_timeout);
      (void)co_await pause.async_wait(runtime::use_routine);
    }
  }
}

}  // namespace quorvex::quorvex_client
