// The walker task: one socket, one tracer at a time to every address of the
// target list, pass after pass, each answer awaited until a fixed deadline.
#include "client/walker.hpp"

#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/random.hpp"

namespace quorvex::quorvex_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr auto target = log::target::client;
constexpr auto relaxed = std::memory_order_relaxed;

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

bool check_tracer(const tracer::Tracer& sent, const ReceiveBuffer& buffer, std::size_t len) {
  const auto answer = tracer::Tracer::from_bytes(std::span(buffer.data(), len));
  if (!answer) {
    LOG_ERROR(target, "Error in check_tracer: {}", tracer::invalid_size);
    return false;
  }
  if (answer->seq != sent.seq) {
    LOG_ERROR(target, "Invalid seq, expected {} got {}", sent.seq, answer->seq);
    return false;
  }
  if (answer->key != sent.key) {
    LOG_ERROR(target, "Invalid key, got {}", answer->key);
    return false;
  }
  if (answer->payload != sent.payload) {
    LOG_ERROR(target, "Invalid payload");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- the answer wait

AnswerWait::AnswerWait(runtime::UdpSocket& socket, ReplyDeadline& deadline, ReceiveBuffer& buffer,
                       const udp::endpoint& target, const tracer::Tracer& sent, steady_clock::duration timeout)
    : socket_(socket),
      deadline_(deadline),
      buffer_(buffer),
      target_(target),
      sent_(sent),
      deadline_ahead_(timeout > steady_clock::duration::zero()) {
  deadline_.arm(steady_clock::now() + timeout);
}

bool AnswerWait::await_ready() {
  if (deadline_ahead_) return false;
  finish_past_deadline();
  return true;
}

// Receives until the wait has its outcome. Each receive is left to the event
// loop, until the deadline cancels it; the first follows the tracer's send at
// once, when its answer cannot be there yet. A datagram the receive has taken
// is never lost: it completes the receive, also when the deadline cancels it
// at the same moment. (A wait for readiness instead of a receive would cost an
// epoll_ctl per answer: Asio re-arms the descriptor for every such wait.) An
// exception met on the way is raised again in the walker.
void AnswerWait::await_suspend(std::coroutine_handle<> walker) {
  walker_ = walker;
  socket_.async_receive_from(asio::buffer(buffer_), source_,
                             [this](const boost::system::error_code& error, std::size_t received) {
                               try {
                                 if (!settled(error, received)) return await_suspend(walker_);
                               } catch (...) {
                                 failure_ = std::current_exception();
                               }
                               walker_.resume();
                             });
}

ReplyOutcome AnswerWait::await_resume() {
  deadline_.prefetch_neighbours();
  if (failure_) std::rethrow_exception(failure_);
  if (state_ == State::Answered) return Answered{answer_len_};
  if (state_ == State::TimedOut) return TimedOut{};
  return boost::system::error_code(error_, boost::system::system_category());
}

// Judges what a receive brought: true once the wait has its outcome. After a
// dropped datagram or a cancel the deadline decides whether to receive again.
bool AnswerWait::settled(const boost::system::error_code& error, std::size_t received) {
  const bool brought = error != asio::error::operation_aborted && error != asio::error::would_block;
  if (brought && took(error, received) == Taken::Outcome) return true;
  if (!deadline_.passed()) return false;
  finish_past_deadline();
  return true;
}

// Past the deadline nothing is waited for. When a datagram is waiting, it and
// the deadline are taken first with an even chance; a datagram not taken
// stays in the socket.
void AnswerWait::finish_past_deadline() {
  while (!runtime::coin_flip()) {
    const Taken taken = take_one();
    if (taken == Taken::Nothing) break;
    if (taken == Taken::Outcome) return;
  }
  state_ = State::TimedOut;
}

// Takes one datagram (or error) from the socket, if one waits.
AnswerWait::Taken AnswerWait::take_one() {
  boost::system::error_code error;
  const std::size_t received = socket_.receive_from(asio::buffer(buffer_), source_, 0, error);
  if (error == asio::error::would_block) return Taken::Nothing;
  return took(error, received);
}

// One datagram (or error) received into buffer_ from source_. A datagram
// from another address, or one that does not answer the tracer, is dropped.
AnswerWait::Taken AnswerWait::took(const boost::system::error_code& error, std::size_t received) {
  if (error) {  // a socket's errors are errno values
    state_ = State::Failed;
    error_ = error.value();
    return Taken::Outcome;
  }
  if (source_ != target_) {
    LOG_DEBUG(target, "Ignoring response from {}", runtime::format_endpoint(source_));
    return Taken::Dropped;
  }
  if (!check_tracer(sent_, buffer_, received)) return Taken::Dropped;
  state_ = State::Answered;
  answer_len_ = static_cast<std::uint8_t>(received);  // at most a tracer's size
  return Taken::Outcome;
}

// ---------------------------------------------------------------- the walker

namespace {

// A socket can send only to addresses of its own family, so a walker's socket
// takes the family of its target list (one address for every port; IPv6 when
// the target resolved to IPv6 addresses alone), any address, any port. A
// walker that cannot bind ends the process.
runtime::UdpSocket bind_any(asio::io_context& context, const TargetList& targets) {
  const bool ipv6 = !targets->empty() && targets->front().address().is_v6();
  const udp::endpoint any(ipv6 ? udp::v6() : udp::v4(), 0);
  auto bound = runtime::bind_udp(context, std::span(&any, 1));
  if (auto* error = std::get_if<runtime::IoError>(&bound)) {
    LOG_ERROR(target, "Walker unable to bind socket: {}", error->text());
    runtime::exit_process(1);
  }
  return std::move(std::get<runtime::UdpSocket>(bound));
}

// One walker's state and its steps that do not wait; run_walker does the
// waiting. The state sits together in the walker's frame, so a tracer touches
// a few cache lines of it, and nothing here allocates per tracer.
class Walker {
 public:
  Walker(runtime::TaskId id, runtime::UdpSocket socket, std::uint64_t key, WalkerData& counters)
      : id_(id), socket_(std::move(socket)), counters_(counters), tracer_(tracer::Tracer::for_key(key)) {
    LOG_DEBUG(target, "Walker {} bind: {}", id_, socket_debug(socket_));
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  runtime::UdpSocket& socket() { return socket_; }

  // Takes the next sequence number. The number is used up even when the
  // send fails. The tracer is sent from the buffer its answer is received
  // into: one buffer less in every walker.
  void next_tracer() {
    ++tracer_.seq;  // wraps
    buffer_ = tracer_.to_bytes();
  }

  enum class Sent { Done, WouldBlock, Failed };
  // Sends the current tracer at once, without queueing behind the event
  // loop: a UDP send almost never has to wait.
  Sent try_send(const udp::endpoint& to) {
    boost::system::error_code error;
    const std::size_t sent = socket_.send_to(asio::buffer(buffer_), to, 0, error);
    if (error == asio::error::would_block) return Sent::WouldBlock;
    if (error) {
      LOG_ERROR(target, "Walker {} send_to() error: {}", id_, runtime::IoError::from(error).text());
      ++unsent_;
      return Sent::Failed;
    }
    LOG_DEBUG(target, "Walker {} sent tracer to {} {} bytes", id_, runtime::format_endpoint(to), sent);
    runtime::count_one(counters_.pkts_sent);
    return Sent::Done;
  }

  AnswerWait wait_for_answer(const udp::endpoint& to) {
    return quorvex_client::wait_for_answer(socket_, deadline_, buffer_, to, tracer_);
  }

  void count(const ReplyOutcome& outcome, const udp::endpoint& to) {
    if (const auto* answered = std::get_if<Answered>(&outcome)) {
      LOG_DEBUG(target, "Tracer received, len: {} src: {}", answered->len, runtime::format_endpoint(to));
      runtime::count_one(counters_.pkts_rcvd);
    } else if (std::holds_alternative<TimedOut>(outcome)) {
      LOG_DEBUG(target, "Walker {} timeout on {}", id_, runtime::format_endpoint(to));
      runtime::count_one(counters_.pkts_lost);
    } else {
      LOG_ERROR(target, "Walker {} receive error: {}", id_,
                runtime::IoError::from(std::get<boost::system::error_code>(outcome)).text());
    }
  }

  // The report of the walk just ended, while the walker still reports:
  // FirstWalk once, or (Safe mode) a WalkReport of every walk up to the
  // first one without drops. A tracer that could not be sent is a drop of
  // its walk, though no counter shows it: a path that refuses to carry
  // tracers is not clean.
  std::optional<WalkerMessage> walk_ended(cli::ClientMode client_mode) {
    if (!reporting_) return std::nullopt;
    const steady_clock::time_point walk_end = steady_clock::now();
    const std::uint64_t duration_ns = nanos_between(walk_start_, walk_end);
    if (client_mode != cli::ClientMode::Safe) {
      reporting_ = false;
      return FirstWalk{duration_ns};
    }
    const std::uint64_t lost = counters_.pkts_lost.load(relaxed);
    const std::uint64_t drops = lost - last_lost_ + unsent_;
    if (drops == 0) {
      reporting_ = false;
    } else {
      last_lost_ = lost;
      walk_start_ = walk_end;
    }
    return WalkReport{duration_ns, drops};
  }

  // Whether the walk just ended over `walk_length` addresses sent nothing:
  // every send failed, or the list is empty.
  bool sent_nothing(std::size_t walk_length) const { return unsent_ == walk_length; }

  void next_walk() { unsent_ = 0; }

  // A pause of one reply timeout, without a timer of its own: the walker's
  // deadline ends a wait for urgent data, which a UDP socket never has.
  void start_pause() { deadline_.arm(steady_clock::now() + reply_timeout); }
  bool pause_over() const { return deadline_.passed(); }

 private:
  runtime::TaskId id_;
  runtime::UdpSocket socket_;
  WalkerData& counters_;  // kept by the walker's task
  tracer::Tracer tracer_;
  ReceiveBuffer buffer_{};
  std::uint32_t unsent_ = 0;  // tracers of this walk whose send failed (a walk has at most 65536)
  ReplyDeadline deadline_{socket_};
  bool reporting_ = true;
  std::uint64_t last_lost_ = 0;
  steady_clock::time_point walk_start_ = steady_clock::now();
};

void log_walker_start(runtime::TaskId walker_id, std::uint64_t key) {
  if (!log::enabled(log::Level::Debug, target)) return;
  log::event(log::Level::Debug, target, fmt::format("Starting walker id {}", walker_id), {{"key", key}});
}

}  // namespace

runtime::Routine run_walker(runtime::TaskId walker_id, std::shared_ptr<const WalkPlan> plan,
                            std::shared_ptr<WalkerData> counters) {
  log_walker_start(walker_id, plan->key);
  asio::io_context& context = co_await runtime::routine_context();
  Walker walker(walker_id, bind_any(context, plan->targets), plan->key, *counters);

  for (;;) {
    for (std::size_t index = 0; index < plan->targets->size(); ++index) {
      const udp::endpoint& to = (*plan->targets)[index];
      walker.next_tracer();
      Walker::Sent sent;
      while ((sent = walker.try_send(to)) == Walker::Sent::WouldBlock)
        co_await runtime::ready(walker.socket(), udp::socket::wait_write);
      if (sent == Walker::Sent::Failed) {
        // No pause, but the other tasks of this worker get their turn: a
        // long list whose sends all fail would otherwise hold the worker
        // for the whole walk.
        co_await runtime::yield();
        continue;
      }
      walker.count(co_await walker.wait_for_answer(to), to);
    }
    // The report goes through the channel shared by all workers; the walker
    // goes on on its own. A report that cannot be delivered is dropped.
    if (auto report = walker.walk_ended(plan->client_mode)) (void)co_await runtime::send(*plan->reports, *report);
    // A walk that sent nothing (an empty list, or a path on which every send
    // fails at once) waited for nothing; one reply timeout per such walk keeps
    // the walker from holding its worker and from writing an ERROR line per
    // tracer as fast as it can fail them.
    if (walker.sent_nothing(plan->targets->size())) {
      walker.start_pause();
      while (!walker.pause_over()) co_await runtime::ready(walker.socket(), udp::socket::wait_error);
    }
    walker.next_walk();
  }
}

}  // namespace quorvex::quorvex_client
