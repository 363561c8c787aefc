// The queue of reply deadlines of one worker's walkers, behind one timer.
#include <boost/asio/execution_context.hpp>

#include "client/walker.hpp"

namespace quorvex::quorvex_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// One per event loop, made by its first walker and gone with the event loop.
// Only that loop's thread touches it, so nothing locks.
class ReplyDeadlines : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ReplyDeadlines(asio::execution_context& context)
      : asio::execution_context::service(context), timer_(static_cast<asio::io_context&>(context)) {}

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

  runtime::SteadyTimer timer_;
  bool timer_running_ = false;
  ReplyDeadline* first_ = nullptr;
  ReplyDeadline* last_ = nullptr;
};

asio::execution_context::id ReplyDeadlines::id;

ReplyDeadline::ReplyDeadline(runtime::UdpSocket& socket)
    : socket_(socket), queue_(asio::use_service<ReplyDeadlines>(socket.get_executor().context())) {}

ReplyDeadline::~ReplyDeadline() { queue_.remove(*this); }

bool ReplyDeadline::queued() const { return earlier_ != nullptr || queue_.at_front(*this); }

void ReplyDeadline::arm(steady_clock::time_point deadline) {
  queue_.remove(*this);
  deadline_ = deadline;
  queue_.enqueue(*this);
}

}  // namespace quorvex::quorvex_client
