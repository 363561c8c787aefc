// The walker: one task, one socket, one tracer at a time to every address of
// the target list, each answer awaited until a deadline fixed when it is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/system/error_code.hpp>

#include "cli/cli.hpp"
#include "client/walk_plan.hpp"
#include "runtime/net.hpp"
#include "runtime/routine.hpp"
#include "tracer/tracer.hpp"

namespace quorvex::quorvex_client {

// The walker task body: walks the target list for ever, one tracer per port,
// from a socket of the list's address family, and reports its first walk
// (Safe mode: every walk up to the first clean one). A tracer that could not
// be sent holds the walker for one reply timeout, as a lost one does.
runtime::Routine run_walker(runtime::TaskId walker_id, std::shared_ptr<const WalkPlan> plan,
                            std::shared_ptr<WalkerData> counters);

inline constexpr std::chrono::seconds reply_timeout{1};

// Every datagram is received into a tracer-sized buffer; longer ones are cut.
using ReceiveBuffer = tracer::WireBytes;

// Whether the first `len` bytes of `buffer` answer the tracer `sent`; logs
// why at ERROR when they do not.
bool check_tracer(const tracer::Tracer& sent, const ReceiveBuffer& buffer, std::size_t len);

// The socket's debug text, as the log shows it:
// UdpSocket { io: PollEvented { io: Some(UdpSocket { addr: 0.0.0.0:40214, fd: 10 }) } }
std::string socket_debug(runtime::UdpSocket& socket);

class WalkerQueues;

// A walker's reply deadline. The deadlines of all walkers of one worker wait
// in one queue (walker_queues.cpp), in the order they pass, behind one
// timer: no timer is set per tracer or per walker, and the worker is woken
// only when the deadline at the front has passed. Its walker's socket then has its
// pending receive cancelled.
class ReplyDeadline {
 public:
  explicit ReplyDeadline(runtime::UdpSocket& socket);
  ~ReplyDeadline();
  ReplyDeadline(const ReplyDeadline&) = delete;
  ReplyDeadline& operator=(const ReplyDeadline&) = delete;

  runtime::UdpSocket& socket() const { return socket_; }
  // Whether the deadline still waits in its queue: armed and not yet passed
  // there (the queue drops a deadline when it cancels its receive).
  bool queued() const;
  // Whether other deadlines of its worker are queued beside it: other
  // walkers of the worker wait for answers too.
  bool has_neighbours() const { return earlier_ != nullptr || later_ != nullptr; }
  // The deadline of the tracer now awaited; moves it to the back of the
  // queue, nearly always its place, since every deadline is "now + timeout".
  void arm(std::chrono::steady_clock::time_point deadline);
  bool passed() const { return std::chrono::steady_clock::now() >= deadline_; }
  // The next arm() unlinks this deadline from its neighbours in the queue,
  // deadlines of walkers that have not run for a while. Fetching them now
  // lets that wait overlap the work done before (the next tracer's send).
  void prefetch_neighbours() const noexcept {
    if (earlier_ != nullptr) __builtin_prefetch(&earlier_->later_, 1);
    if (later_ != nullptr) __builtin_prefetch(&later_->earlier_, 1);
  }

 private:
  friend class WalkerQueues;
  friend class AnswerWait;

  runtime::UdpSocket& socket_;
  WalkerQueues& queue_;  // its worker's
  std::chrono::steady_clock::time_point deadline_{};
  ReplyDeadline* earlier_ = nullptr;
  ReplyDeadline* later_ = nullptr;
};

// The outcome of waiting for one answer: an answer of `len` bytes (from the
// target: nothing else is taken), the deadline, or the receive's error (an
// errno value). One word: the walker's frame keeps it.
struct Answered {
  std::uint32_t len = 0;
};
struct TimedOut {};
struct ReceiveFailed {
  int os_error = 0;
};
using ReplyOutcome = std::variant<Answered, TimedOut, ReceiveFailed>;

// `co_await wait_for_answer(...)`: waits for the valid answer to the tracer
// `sent` to `target` until a deadline fixed once, at now + `timeout`.
// Datagrams from other addresses and answers that fail check_tracer are
// dropped (and logged) and the wait goes on, deadline unchanged. It receives
// on the deadline's socket, which is in non-blocking mode. The wait keeps its
// state in the walker's frame, in a few words, and allocates nothing besides
// its receive.
class AnswerWait {
 public:
  // When the first receive starts: at once, or after the tasks of the
  // worker that are ready to run now, when other walkers of the worker wait
  // too (see await_suspend).
  enum class Start : std::uint8_t { Now, AfterReadyTasks };

  AnswerWait(ReplyDeadline& deadline, ReceiveBuffer& buffer, const runtime::udp::endpoint& target,
             const tracer::Tracer& sent, std::chrono::steady_clock::duration timeout, Start start);
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;

  bool await_ready();
  void await_suspend(runtime::Routine::Handle walker);
  ReplyOutcome await_resume();

 private:
  friend class WalkerQueues;
  enum class Taken { Nothing, Dropped, Outcome };
  enum class State : std::uint8_t { Waiting, Answered, TimedOut, Failed };
  // Queues the first receive in its worker's turns of deferred starts
  // (walker_queues.cpp), which call start_deferred().
  void defer_start();
  void start_deferred() noexcept;
  void receive();
  bool settled(const boost::system::error_code& error, std::size_t received);
  void finish_past_deadline();
  Taken take_one();
  Taken took(const boost::system::error_code& error, std::size_t received);

  ReplyDeadline& deadline_;
  ReceiveBuffer& buffer_;
  const runtime::udp::endpoint& target_;
  const tracer::Tracer& sent_;
  runtime::udp::endpoint source_;
  State state_ = State::Waiting;
  const bool deadline_ahead_;  // a deadline just armed lies ahead: the clock is read only after a wait
  const Start start_;
  std::uint8_t answer_len_ = 0;
  int error_ = 0;  // the receive's error (an errno value) when Failed
  // The waiting walker: its handlers resume it, and park in it an exception
  // they meet.
  runtime::Routine::Handle walker_;
  AnswerWait* next_start_ = nullptr;  // behind it in the turns' queue
};

inline AnswerWait wait_for_answer(ReplyDeadline& deadline, ReceiveBuffer& buffer, const runtime::udp::endpoint& target,
                                  const tracer::Tracer& sent,
                                  std::chrono::steady_clock::duration timeout = reply_timeout,
                                  AnswerWait::Start start = AnswerWait::Start::Now) {
  return AnswerWait(deadline, buffer, target, sent, timeout, start);
}

}  // namespace quorvex::quorvex_client
