// A walker's wait for one answer, in the order it takes its steps:
//   1. until_answer(): the deadline is fixed, once, at now + the timeout.
//   2. suspend(): the first receive starts at once, or after the worker's
//      ready tasks, when the answer is mostly there already.
//   3. start_deferred(): an answer already waiting is taken directly;
//      otherwise Asio's receive waits for one.
//   4. took(): each datagram is judged; one from another address, or one that
//      fails check_tracer, is dropped and the wait goes on.
//   5. The deadline passes: the worker's timer cancels the receive, and what
//      is waiting then and the deadline are taken with an even chance.
//   6. end(): the walker resumes with the outcome.
// A datagram the receive has taken is never lost: it completes the receive,
// also when the deadline cancels it at the same moment.
#include "client/reply_wait.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include "log/log.hpp"
#include "runtime/random.hpp"

namespace quorvex::quorvex_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr auto target_module = log::target::client;

// The worker's deadlines are kept in slots of this width, 2048 of them (two
// seconds, past the one-second timeout): a deadline is found passed at the
// end of its slot, at most 1 ms late. The timer then wakes the worker at most
// once a millisecond, however many walkers wait.
constexpr std::chrono::milliseconds slot_width{1};
constexpr std::int64_t slot_count = 2048;
constexpr std::int64_t no_timer = std::numeric_limits<std::int64_t>::max();

// Deferred receive starts run in turns of at most this many. Between two
// turns the worker's event loop collects the readiness events of its sockets
// and timers, 128 at a time, oldest first; an answer taken directly has still
// queued its socket's event, ahead of the timers'. Started one by one, 10000
// walkers on one worker made one turn of 10000, and the report ticks came 2
// to 4 s apart; turns of 256 keep them 1.0 s apart, and turns of 64 cost 10%
// of the answers per second.
constexpr std::size_t starts_per_turn = 256;

}  // namespace

bool check_tracer(const tracer::Tracer& sent, const ReceiveBuffer& buffer, std::size_t len) {
  const auto answer = tracer::Tracer::from_bytes(std::span(buffer.data(), len));
  if (!answer) {
    LOG_ERROR(target_module, "Error in check_tracer: {}", tracer::invalid_size);
    return false;
  }
  if (answer->seq != sent.seq) {
    LOG_ERROR(target_module, "Invalid seq, expected {} got {}", sent.seq, answer->seq);
    return false;
  }
  if (answer->key != sent.key) {
    LOG_ERROR(target_module, "Invalid key, got {}", answer->key);
    return false;
  }
  if (answer->payload != sent.payload) {
    LOG_ERROR(target_module, "Invalid payload");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- the worker's part

// One per event loop, made by its first walker. Only that loop's thread
// touches it, so nothing locks.
//
// Deadlines: a wait stays in the slot it was filed in while its walker
// re-arms it, tracer after tracer; when that slot's time comes, a wait whose
// deadline has moved on is filed again under it, and one whose deadline has
// passed is cancelled. So the timer touches each walker about once a second,
// not once per tracer, as a sorted list did (10000 walkers on one worker:
// unlinking a deadline touched two other walkers' frames, cold, per answer).
class ReplyWait::Worker : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Worker(asio::execution_context& context)
      : asio::execution_context::service(context),
        context_(static_cast<asio::io_context&>(context)),
        timer_(context_),
        origin_(steady_clock::now()) {}

  // Files a wait that is not queued under its deadline.
  void queue(ReplyWait& wait) {
    const std::int64_t slot = std::max(slot_of(wait.deadline_), cursor_);
    ReplyWait*& head = slots_[static_cast<std::size_t>(slot % slot_count)];
    wait.next_in_slot_ = head;
    head = &wait;
    wait.slot_ = static_cast<std::uint32_t>(slot % slot_count);
    wait.filed_deadline_ = wait.deadline_;
    wait.queued_ = true;
    ++queued_;
    if (!expiring_ && slot < timer_slot_) start_timer(slot);
  }

  void remove(ReplyWait& wait) {
    if (!wait.queued_) return;
    for (ReplyWait** link = &slots_[wait.slot_]; *link != nullptr; link = &(*link)->next_in_slot_) {
      if (*link == &wait) {
        *link = wait.next_in_slot_;
        break;
      }
    }
    wait.queued_ = false;
    --queued_;
  }

  // Whether other walkers of this worker wait for answers too.
  bool others_queued() const { return queued_ > 1; }

  // Queues a wait whose receive starts after the tasks ready now, behind the
  // waits queued before it.
  void defer_start(ReplyWait& wait) {
    wait.next_start_ = nullptr;
    (last_start_ != nullptr ? last_start_->next_start_ : first_start_) = &wait;
    last_start_ = &wait;
    ++starts_waiting_;
    if (!turn_posted_) post_turn();
  }

 private:
  void shutdown() override {}

  std::int64_t slot_of(steady_clock::time_point time) const { return (time - origin_) / slot_width; }

  void start_timer(std::int64_t slot) {
    timer_slot_ = slot;
    timer_.expires_at(origin_ + (slot + 1) * slot_width);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error) expire();  // else replaced by an earlier slot, or the loop is going away
    });
  }

  // Takes every slot that has ended: cancels the receives of the waits whose
  // deadline has passed, files the others again, then waits for the next
  // slot that holds a wait.
  void expire() {
    timer_slot_ = no_timer;
    expiring_ = true;
    const steady_clock::time_point now = steady_clock::now();
    const std::int64_t now_slot = slot_of(now);
    cursor_ = std::max(cursor_, now_slot - slot_count);
    for (; cursor_ < now_slot; ++cursor_) {
      ReplyWait* wait = std::exchange(slots_[static_cast<std::size_t>(cursor_ % slot_count)], nullptr);
      while (wait != nullptr) {
        ReplyWait& taken = *wait;
        wait = taken.next_in_slot_;
        taken.queued_ = false;
        --queued_;
        if (taken.deadline_ <= now) {
          taken.expired_ = true;
          boost::system::error_code ignored;
          taken.socket_.cancel(ignored);
        } else {
          queue(taken);
        }
      }
    }
    expiring_ = false;
    for (std::int64_t slot = cursor_; queued_ > 0 && slot < cursor_ + slot_count; ++slot) {
      if (slots_[static_cast<std::size_t>(slot % slot_count)] != nullptr) return start_timer(slot);
    }
  }

  void post_turn() {
    turn_posted_ = true;
    asio::post(context_, [this] { run_turn(); });
  }

  // Starts the waits queued when the turn began, at most starts_per_turn of
  // them; a walker that queues again meanwhile waits for a later turn.
  void run_turn() {
    for (std::size_t starts = std::min(starts_waiting_, starts_per_turn); starts > 0; --starts) {
      ReplyWait& wait = *first_start_;
      first_start_ = wait.next_start_;
      if (first_start_ == nullptr) last_start_ = nullptr;
      --starts_waiting_;
      wait.start_deferred();
    }
    turn_posted_ = false;
    if (starts_waiting_ > 0) post_turn();
  }

  asio::io_context& context_;
  runtime::SteadyTimer timer_;
  const steady_clock::time_point origin_;  // slot 0 begins here
  std::array<ReplyWait*, slot_count> slots_{};
  std::int64_t cursor_ = 0;  // the first slot not yet taken
  std::int64_t timer_slot_ = no_timer;
  std::size_t queued_ = 0;
  bool expiring_ = false;
  // The deferred starts, in the order they were queued.
  ReplyWait* first_start_ = nullptr;
  ReplyWait* last_start_ = nullptr;
  std::size_t starts_waiting_ = 0;
  bool turn_posted_ = false;
};

asio::execution_context::id ReplyWait::Worker::id;

ReplyWait::ReplyWait(runtime::UdpSocket& socket)
    : socket_(socket), worker_(asio::use_service<Worker>(socket.get_executor().context())) {}

ReplyWait::~ReplyWait() { worker_.remove(*this); }

void ReplyWait::arm(steady_clock::time_point deadline) {
  deadline_ = deadline;
  expired_ = false;
  // Filed under a later deadline, it would be looked at too late.
  if (queued_ && deadline < filed_deadline_) worker_.remove(*this);
  if (!queued_) worker_.queue(*this);
}

// ---------------------------------------------------------------- one wait, step by step

// 1. The deadline.
ReplyWait::Awaiter ReplyWait::until_answer(ReceiveBuffer& buffer, const runtime::udp::endpoint& target,
                                           const tracer::Tracer& sent, steady_clock::duration timeout, Start start) {
  buffer_ = &buffer;
  target_ = &target;
  sent_ = &sent;
  start_ = start;
  deadline_ahead_ = timeout > steady_clock::duration::zero();
  walker_ = {};
  arm(steady_clock::now() + timeout);
  return Awaiter(*this);
}

bool ReplyWait::begin() {
  if (deadline_ahead_) return false;
  finish_past_deadline();
  return true;
}

// 2. The first receive. Asio tries a receive at once, which right after the
// send finds nothing: a recvfrom wasted per tracer. After the worker's other
// ready tasks the answer is mostly there (10000 walkers on one worker: 1.07
// instead of 1.94 recvfrom per answer, 10% less CPU per answer). Only once all
// walkers have started (the client waits behind the ready tasks at each
// start: 50 s instead of 6 to 9 for 10000 walkers on one worker), and only
// when other walkers of the worker wait too (alone, it finds nothing run in
// between: one session made 0.87 of the baseline's round trips, against 0.94
// starting at once).
void ReplyWait::suspend(runtime::Routine::Handle walker) {
  walker_ = walker;
  if (start_ == Start::Now || !worker_.others_queued()) return receive();
  worker_.defer_start(*this);
}

// 3. A deferred start. An answer found waiting is taken by a plain
// non-blocking receive: Asio's would complete it through one more pass of the
// worker's queue (15% more answers per second). A deadline that passed
// meanwhile had no receive to cancel: it ends the wait here.
void ReplyWait::start_deferred() noexcept {
  try {
    if (expired_) {
      finish_past_deadline();
    } else if (take_one() != Taken::Outcome) {
      return receive();
    }
  } catch (...) {
    runtime::park_failure(walker_, std::current_exception());
  }
  walker_.resume();
}

void ReplyWait::receive() {
  socket_.async_receive_from(asio::buffer(*buffer_), source_,
                             [this](const boost::system::error_code& error, std::size_t received) {
                               try {
                                 if (!settled(error, received)) return receive();
                               } catch (...) {
                                 runtime::park_failure(walker_, std::current_exception());
                               }
                               walker_.resume();
                             });
}

// What a receive brought: true once the wait has its outcome. After a dropped
// datagram or a cancel, the deadline decides whether to receive again.
bool ReplyWait::settled(const boost::system::error_code& error, std::size_t received) {
  const bool brought = error != asio::error::operation_aborted && error != asio::error::would_block;
  if (brought && took(error, received) == Taken::Outcome) return true;
  if (!passed()) return false;
  finish_past_deadline();
  return true;
}

ReplyWait::Taken ReplyWait::take_one() {
  boost::system::error_code error;
  const std::size_t received = socket_.receive_from(asio::buffer(*buffer_), source_, 0, error);
  if (error == asio::error::would_block) return Taken::Nothing;
  return took(error, received);
}

// 4. One datagram (or error) received into the buffer from source_.
ReplyWait::Taken ReplyWait::took(const boost::system::error_code& error, std::size_t received) {
  if (error) {  // a socket's errors are errno values
    outcome_ = ReceiveFailed{error.value()};
    return Taken::Outcome;
  }
  if (source_ != *target_) {
    LOG_DEBUG(target_module, "Ignoring response from {}", runtime::format_endpoint(source_));
    return Taken::Dropped;
  }
  if (!check_tracer(*sent_, *buffer_, received)) return Taken::Dropped;
  outcome_ = Answered{static_cast<std::uint32_t>(received)};
  return Taken::Outcome;
}

// 5. Past the deadline nothing is waited for. When a datagram is waiting, it
// and the deadline are taken first with an even chance; a datagram not taken
// stays in the socket.
void ReplyWait::finish_past_deadline() {
  while (!runtime::coin_flip()) {
    const Taken taken = take_one();
    if (taken == Taken::Nothing) break;
    if (taken == Taken::Outcome) return;
  }
  outcome_ = TimedOut{};
}

// 6. The outcome, or an exception a handler met, raised in the walker.
ReplyOutcome ReplyWait::end() {
  if (walker_) runtime::raise_parked_failure(walker_);
  return outcome_;
}

}  // namespace quorvex::quorvex_client
