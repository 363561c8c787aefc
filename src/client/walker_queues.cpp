// The queues of one worker's walkers: their reply deadlines, behind one
// timer, and their deferred receive starts, in turns.
#include <algorithm>
#include <cstddef>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include "client/walker.hpp"

namespace quorvex::quorvex_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// Deferred receive starts run in turns of at most this many. Between two
// turns the worker's event loop collects the readiness events of its sockets
// and timers, at most 128 at a time (Asio's epoll reactor), oldest first. A
// walker whose answer is there when its turn comes takes it directly, but
// the answer's arrival has still queued its socket's readiness event, and
// such events wait ahead of the timers' and of the sockets whose walkers do
// wait. Posted one by one, the starts of 10000 walkers on one worker made one
// turn of 10000, and 78 turns passed before the timer's event came up: the
// report ticks came 2 to 4 s apart instead of 1 s, and answers to walkers
// that were waiting were seen after their deadline (and some counted lost).
// Turns of twice the events per collection keep that backlog to about half
// the walkers of the worker, and a timer waits about one round of them
// (10000 walkers on one worker: ticks 1.0 s apart, within 0.2 s). Shorter
// turns deliver more of those events: turns of 64 cost 10% of the answers
// per second.
constexpr std::size_t starts_per_turn = 256;

}  // namespace

// One per event loop, made by its first walker and gone with the event loop.
// Only that loop's thread touches it, so nothing locks.
class WalkerQueues : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WalkerQueues(asio::execution_context& context)
      : asio::execution_context::service(context),
        context_(static_cast<asio::io_context&>(context)),
        timer_(context_) {}

  // Queues `deadline` by its time (from the back: a new deadline is nearly
  // always the latest) and makes sure the timer runs no later than the
  // earliest one.
  void enqueue(ReplyDeadline& deadline) {
    ReplyDeadline* before = last_;
    while (before != nullptr && before->deadline_ > deadline.deadline_) before = before->earlier_;
    deadline.earlier_ = before;
    deadline.later_ = before != nullptr ? before->later_ : first_;
    (deadline.later_ != nullptr ? deadline.later_->earlier_ : last_) = &deadline;
    (before != nullptr ? before->later_ : first_) = &deadline;
    if (!timer_running_ || first_->deadline_ < timer_.expiry()) start_timer();
  }

  bool at_front(const ReplyDeadline& deadline) const { return first_ == &deadline; }

  void remove(ReplyDeadline& deadline) {
    if (!deadline.queued()) return;
    (deadline.earlier_ != nullptr ? deadline.earlier_->later_ : first_) = deadline.later_;
    (deadline.later_ != nullptr ? deadline.later_->earlier_ : last_) = deadline.earlier_;
    deadline.earlier_ = deadline.later_ = nullptr;
  }

  // Queues a wait whose receive starts after the tasks ready now, behind the
  // waits queued before it.
  void defer_start(AnswerWait& wait) {
    wait.next_start_ = nullptr;
    (last_start_ != nullptr ? last_start_->next_start_ : first_start_) = &wait;
    last_start_ = &wait;
    ++starts_waiting_;
    if (!turn_posted_) post_turn();
  }

 private:
  void shutdown() override {}

  // One wait at a time: setting an earlier expiry cancels the wait in
  // progress, whose handler then does nothing.
  void start_timer() {
    timer_running_ = true;
    timer_.expires_at(first_->deadline_);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;  // replaced by an earlier expiry, or the loop is going away
      expire();
    });
  }

  // Cancels the receive of every walker whose deadline has passed, then
  // waits for the next deadline.
  void expire() {
    const steady_clock::time_point now = steady_clock::now();
    while (first_ != nullptr && first_->deadline_ <= now) {
      ReplyDeadline& passed = *first_;
      remove(passed);
      boost::system::error_code ignored;
      passed.socket_.cancel(ignored);
    }
    if (first_ != nullptr) {
      start_timer();
    } else {
      timer_running_ = false;
    }
  }

  void post_turn() {
    turn_posted_ = true;
    asio::post(context_, [this] { run_turn(); });
  }

  // Starts the waits queued when the turn began, at most starts_per_turn of
  // them; a walker that queues again meanwhile waits for a later turn.
  void run_turn() {
    std::size_t starts = std::min(starts_waiting_, starts_per_turn);
    for (; starts > 0; --starts) {
      AnswerWait& wait = *first_start_;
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
  bool timer_running_ = false;
  ReplyDeadline* first_ = nullptr;
  ReplyDeadline* last_ = nullptr;
  // The deferred starts, in the order they were queued: a list through the
  // waits, which live in their walkers' frames.
  AnswerWait* first_start_ = nullptr;
  AnswerWait* last_start_ = nullptr;
  std::size_t starts_waiting_ = 0;
  bool turn_posted_ = false;
};

asio::execution_context::id WalkerQueues::id;

ReplyDeadline::ReplyDeadline(runtime::UdpSocket& socket)
    : socket_(socket), queue_(asio::use_service<WalkerQueues>(socket.get_executor().context())) {}

ReplyDeadline::~ReplyDeadline() { queue_.remove(*this); }

bool ReplyDeadline::queued() const { return earlier_ != nullptr || queue_.at_front(*this); }

void ReplyDeadline::arm(steady_clock::time_point deadline) {
  queue_.remove(*this);
  deadline_ = deadline;
  queue_.enqueue(*this);
}

void AnswerWait::defer_start() { deadline_.queue_.defer_start(*this); }

}  // namespace quorvex::quorvex_client
