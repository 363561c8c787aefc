// A walker's wait for the answer to its tracer: it ends with the first valid
// answer from the tracer's target, when the deadline fixed as it began
// passes, or with the receive's error. reply_wait.cpp holds its steps in the
// order a wait takes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <variant>

#include <boost/system/error_code.hpp>

#include "tracer/tracer.hpp"
#include "runtime/net.hpp"
#include "runtime/routine.hpp"

namespace quorvex::quorvex_client {

inline constexpr std::chrono::seconds reply_timeout{1};

// Every datagram is received into a tracer-sized buffer; longer ones are cut.
using ReceiveBuffer = tracer::WireBytes;

// Whether the first `len` bytes of `buffer` answer the tracer `sent`; logs
// why at ERROR when they do not.
bool check_tracer(const tracer::Tracer& sent, const ReceiveBuffer& buffer, std::size_t len);

// How a wait ended: an answer of `len` bytes (from the target: nothing else
// is taken), the deadline, or the receive's error (an errno value). One word.
struct Answered {
  std::uint32_t len = 0;
};
struct TimedOut {};
struct ReceiveFailed {
  int os_error = 0;
};
using ReplyOutcome = std::variant<Answered, TimedOut, ReceiveFailed>;

// The answer waits of one walker, on its socket (in non-blocking mode), kept
// for the walker's life: the wait's state sits in the walker's frame, and a
// wait allocates nothing besides Asio's receive. The deadlines of one
// worker's walkers share one timer: no timer is set per tracer or per walker.
class ReplyWait {
 public:
  // When the first receive of a wait starts: at once, or after the tasks of
  // the worker that are ready to run now (reply_wait.cpp says why).
  enum class Start : std::uint8_t { Now, AfterReadyTasks };

  explicit ReplyWait(runtime::UdpSocket& socket);
  ~ReplyWait();
  ReplyWait(const ReplyWait&) = delete;
  ReplyWait& operator=(const ReplyWait&) = delete;

  runtime::UdpSocket& socket() const { return socket_; }

  // A deadline without a wait: a walker pauses until it has passed, waiting
  // on its socket for something that never comes (urgent data).
  void arm(std::chrono::steady_clock::time_point deadline);
  bool passed() const { return std::chrono::steady_clock::now() >= deadline_; }

  class Awaiter {
   public:
    explicit Awaiter(ReplyWait& wait) : wait_(wait) {}
    bool await_ready() { return wait_.begin(); }
    void await_suspend(runtime::Routine::Handle walker) { wait_.suspend(walker); }
    ReplyOutcome await_resume() { return wait_.end(); }

   private:
    ReplyWait& wait_;
  };

  // `co_await until_answer(...)`: waits for the valid answer to the tracer
  // `sent` to `target`, received into `buffer`, until a deadline fixed once,
  // at now + `timeout`. Datagrams from other addresses and answers that fail
  // check_tracer are dropped (and logged), deadline unchanged.
  Awaiter until_answer(ReceiveBuffer& buffer, const runtime::udp::endpoint& target, const tracer::Tracer& sent,
                       std::chrono::steady_clock::duration timeout = reply_timeout, Start start = Start::Now);

 private:
  class Worker;  // the deadlines and deferred starts of one worker
  enum class Taken : std::uint8_t { Nothing, Dropped, Outcome };

  bool begin();
  void suspend(runtime::Routine::Handle walker);
  void start_deferred() noexcept;
  void receive();
  bool settled(const boost::system::error_code& error, std::size_t received);
  Taken take_one();
  Taken took(const boost::system::error_code& error, std::size_t received);
  void finish_past_deadline();
  ReplyOutcome end();

  runtime::UdpSocket& socket_;
  Worker& worker_;
  // The deadline and its place in the worker's queue.
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::steady_clock::time_point filed_deadline_{};  // the deadline it was filed under
  ReplyWait* next_in_slot_ = nullptr;
  std::uint32_t slot_ = 0;
  bool queued_ = false;
  bool expired_ = false;  // found passed by the worker's timer since it was armed
  // The wait under way.
  bool deadline_ahead_ = false;  // the clock is read only after a wait
  Start start_ = Start::Now;
  ReceiveBuffer* buffer_ = nullptr;
  const runtime::udp::endpoint* target_ = nullptr;
  const tracer::Tracer* sent_ = nullptr;
  runtime::udp::endpoint source_;
  ReplyOutcome outcome_;
  // The waiting walker: the handlers resume it, and park in it an exception
  // they meet.
  runtime::Routine::Handle walker_;
  ReplyWait* next_start_ = nullptr;  // behind it in the worker's deferred starts
};

// `co_await wait_for_answer(wait, ...)`, the same as wait.until_answer(...).
inline ReplyWait::Awaiter wait_for_answer(ReplyWait& wait, ReceiveBuffer& buffer, const runtime::udp::endpoint& target,
                                          const tracer::Tracer& sent,
                                          std::chrono::steady_clock::duration timeout = reply_timeout,
                                          ReplyWait::Start start = ReplyWait::Start::Now) {
  return wait.until_answer(buffer, target, sent, timeout, start);
}

}  // namespace quorvex::quorvex_client
