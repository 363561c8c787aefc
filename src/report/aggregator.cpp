#include "report/aggregator.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "report/output.hpp"
#include "runtime/random.hpp"

namespace quorvex::aggregator {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;
constexpr auto relaxed = std::memory_order_relaxed;

// Longer intervals are cut to about 34 years, which keeps the timer's grid
// arithmetic inside the clock's range; such a run never reports anyway.
constexpr std::uint64_t longest_interval_ms = std::uint64_t{1} << 40;

Timestamp utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The sums of all blocks become the new totals; their increase over the old
// totals is returned, stamped now. Both wrap modulo 2^64, as the counters do.
template <typename Stats, typename Data>
Stats update_interval(const std::vector<std::shared_ptr<Data>>& blocks, Stats& totals) {
  Stats sums;
  for (const auto& block : blocks) {
    report::for_each_counter(
        [](std::string_view, std::uint64_t& sum, const std::atomic<std::uint64_t>& counter) {
          sum += counter.load(relaxed);
        },
        sums, *block);
  }
  Stats increase;
  report::for_each_counter(
      [](std::string_view, std::uint64_t& grown, std::uint64_t sum, std::uint64_t total) { grown = sum - total; },
      increase, sums, totals);
  increase.timestamp = utc_now();
  totals = sums;
  return increase;
}

// The receiving side of the registration channel, as the task holds it. When
// the task ends (on a failure; it never returns otherwise) the receiver is
// gone: registrations from then on are dropped at once, and a registration
// that is waiting, or waits for room, is released so that no sender waits for
// ever. The flag is raised first, so a sender that saw it down sends at most
// once more, and that send is taken below or finds the channel empty.
class Receiver {
 public:
  explicit Receiver(const Aggregator& aggregator) : channel_(aggregator.receiver), gone_(aggregator.receiver_gone) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    gone_->store(true);
    channel_->cancel();
    while (channel_->try_receive([](boost::system::error_code, AggregatorMessage) {})) {
    }
  }
  RegistrationChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<RegistrationChannel> channel_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// The report timer: ticks fall on the grid start + k * period, the first one
// at start itself. After a tick has been taken the next one is due at the
// first grid point after now, so a late task skips the ticks it missed
// instead of catching up in a burst, and the grid never shifts.
class ReportTimer {
 public:
  ReportTimer(const asio::any_io_executor& executor, std::uint64_t interval_ms)
      : timer_(executor),
        period_(std::chrono::milliseconds(std::min(interval_ms, longest_interval_ms))),
        start_(steady_clock::now()) {
    timer_.expires_at(start_);
  }
  asio::steady_timer& timer() { return timer_; }
  void tick_taken() {
    const auto elapsed = steady_clock::now() - start_;
    timer_.expires_at(start_ + (elapsed / period_ + 1) * period_);
  }

 private:
  asio::steady_timer timer_;
  steady_clock::duration period_;
  steady_clock::time_point start_;
};

// The seam that lets tests make listening for Ctrl-C fail: the system error
// that making the listener fails with, 0 to make it normally.
std::atomic<int> refused_listener{0};

struct State {
  cli::OutputMode output_mode;
  std::vector<std::shared_ptr<WalkerData>> walker_blocks;
  std::vector<std::shared_ptr<BouncerData>> bouncer_blocks;
  WalkerStats walker_totals;
  BouncerStats bouncer_totals;
};

void on_tick(State& state) {
  // While standard output's queue is full (its reader has stalled), this
  // tick makes no report: the counts stay in the blocks and the next report
  // that is made shows them, since an increase is taken from the totals of the
  // last report made. Nothing is lost or counted twice, and the lines waiting
  // for the reader stay bounded.
  if (!runtime::stdout_has_room()) return;
  if (!state.walker_blocks.empty()) {
    output_walker_stats(update_walker_interval(state.walker_blocks, state.walker_totals), state.output_mode);
  } else if (!state.bouncer_blocks.empty()) {
    output_bouncer_stats(update_bouncer_interval(state.bouncer_blocks, state.bouncer_totals), state.output_mode);
  } else {
    output::write_line("WE HAVE NO COUNTERS\n");
  }
}

void print_summary(State& state) {
  if (state.output_mode == cli::OutputMode::JSON) return;
  if (!state.walker_blocks.empty()) {
    output::write_line("Client summary:\n");
    (void)update_walker_interval(state.walker_blocks, state.walker_totals);
    output_walker_stats(state.walker_totals, state.output_mode);
  } else if (!state.bouncer_blocks.empty()) {
    output::write_line("Server summary:\n");
    (void)update_bouncer_interval(state.bouncer_blocks, state.bouncer_totals);
    output_bouncer_stats(state.bouncer_totals, state.output_mode);
  }
}

[[noreturn]] void on_interrupt(State& state) {
  LOG_INFO(log::target::aggregator, "CTRL+C, exiting");
  // The run ends here with status 0 whatever becomes of the summary: a
  // summary that cannot be written (standard output closed) ends nothing
  // else. Left to end this task, it would leave Ctrl-C to the signal's
  // default action and the process running until a second one.
  try {
    print_summary(state);
  } catch (const std::exception&) {
  }
  // exit_process writes what is still queued for standard output first.
  runtime::exit_process(0);
}

// Makes the Ctrl-C listener; the error when it cannot be made. Asio makes the
// process's signal pipe with the first signal set, which throws in a process
// out of descriptors, and installing the handler may be refused.
boost::system::error_code listen_for_interrupts(std::optional<asio::signal_set>& interrupts,
                                                const asio::any_io_executor& executor) {
  try {
    if (const int refused = refused_listener.load())
      throw boost::system::system_error(boost::system::error_code(refused, boost::system::system_category()));
    interrupts.emplace(executor);
  } catch (const boost::system::system_error& failure) {
    return failure.code();
  }
  boost::system::error_code error;
  interrupts->add(SIGINT, error);
  return error;
}

void on_registration(State& state, AggregatorMessage message) {
  if (auto* walker = std::get_if<WalkerCounters>(&message)) {
    LOG_DEBUG(log::target::aggregator, "Walker counters received");
    state.walker_blocks.push_back(std::move(walker->block));
  } else if (auto* bouncer = std::get_if<BouncerCounters>(&message)) {
    LOG_DEBUG(log::target::aggregator, "Bouncer counters received");
    state.bouncer_blocks.push_back(std::move(bouncer->block));
  }
}

}  // namespace

void refuse_interrupt_listener_for_testing(int error) { refused_listener.store(error); }

// ---------------------------------------------------------------- interval arithmetic

WalkerStats update_walker_interval(const std::vector<std::shared_ptr<WalkerData>>& blocks, WalkerStats& totals) {
  return update_interval(blocks, totals);
}

BouncerStats update_bouncer_interval(const std::vector<std::shared_ptr<BouncerData>>& blocks,
                                     BouncerStats& totals) {
  return update_interval(blocks, totals);
}

// ---------------------------------------------------------------- dispatch by output mode

void output_walker_stats(const WalkerStats& stats, const cli::OutputMode& output_mode) {
  switch (output_mode) {
    case cli::OutputMode::Standard: output::print_walker(stats, false); break;
    case cli::OutputMode::Verbose: output::print_walker(stats, true); break;
    case cli::OutputMode::JSON: output::print_walker_json(stats); break;
  }
}

void output_bouncer_stats(const BouncerStats& stats, const cli::OutputMode& output_mode) {
  switch (output_mode) {
    case cli::OutputMode::Standard: output::print_bouncer(stats, false); break;
    case cli::OutputMode::Verbose: output::print_bouncer(stats, true); break;
    case cli::OutputMode::JSON: output::print_bouncer_json(stats); break;
  }
}

// ---------------------------------------------------------------- handle

AggregatorHandle AggregatorHandle::create(std::uint64_t interval, const cli::OutputMode& output_mode) {
  Aggregator aggregator{std::make_shared<RegistrationChannel>(runtime::next_context(), 1), interval, output_mode};
  AggregatorHandle handle(aggregator.receiver, aggregator.receiver_gone);
  // Detached: the join handle is dropped at once and nobody awaits the task.
  (void)runtime::spawn_on(runtime::this_worker(), [aggregator = std::move(aggregator)](runtime::TaskId) { return run_aggregator(aggregator); });
  return handle;
}

// The registration is built into a named message before anything is awaited:
// g++ 12 mishandles a temporary that owns a reference and is handed to a
// coroutine within a co_await expression (it releases the reference twice).
asio::awaitable<void> AggregatorHandle::send(AggregatorMessage& message) const {
  // A registration the aggregator can no longer take is dropped: nothing
  // reports it and the caller goes on.
  if (receiver_gone_->load()) co_return;
  (void)co_await sender_->async_send(boost::system::error_code{}, std::move(message),
                                     asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> AggregatorHandle::send_walker_counters(std::shared_ptr<WalkerData> block) const {
  LOG_DEBUG(log::target::aggregator, "Actor handle received walker counters");
  AggregatorMessage message{WalkerCounters{std::move(block)}};
  co_await send(message);
}

asio::awaitable<void> AggregatorHandle::send_bouncer_counters(std::shared_ptr<BouncerData> block) const {
  LOG_DEBUG(log::target::aggregator, "Actor handle received bouncer counters");
  AggregatorMessage message{BouncerCounters{std::move(block)}};
  co_await send(message);
}

// ---------------------------------------------------------------- the task

asio::awaitable<void> run_aggregator(Aggregator aggregator) {
  Receiver receiver(aggregator);
  const auto executor = co_await asio::this_coro::executor;
  log::event(log::Level::Debug, log::target::aggregator, "Starting run_aggregator",
             {{"interval", aggregator.interval},
              {"output_mode", log::Display{cli::display_name(aggregator.output_mode)}}});

  State state{aggregator.output_mode, {}, {}, {}, {}};
  ReportTimer ticks(executor, aggregator.interval);
  co_await ticks.timer().async_wait(asio::use_awaitable);  // the first tick is due at once and reports nothing
  ticks.tick_taken();
  state.walker_totals = WalkerStats{};
  state.bouncer_totals = BouncerStats{};
  LOG_DEBUG(log::target::aggregator, "Starting aggregator loop");

  // Installing the handler takes SIGINT's default action away: from here on
  // Ctrl-C reaches this task. One signal set serves every pass, so an
  // interrupt that comes between two passes waits for the next one. A
  // listener that cannot be made is acted on as an interrupt, like a wait
  // that completes with an error below.
  std::optional<asio::signal_set> interrupts;
  if (listen_for_interrupts(interrupts, executor)) on_interrupt(state);

  for (;;) {
    auto [order, interrupt_error, signal_number, tick_error, receive_error, message] =
        co_await asio::experimental::make_parallel_group(interrupts->async_wait(asio::deferred),
                                                         ticks.timer().async_wait(asio::deferred),
                                                         receiver.channel().async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)signal_number;
    // The waits that lost were cancelled, but one may have completed all the
    // same: a registration it received and a tick that fell due are handled
    // too, never lost. When several are there, a random one goes first.
    const bool interrupted = interrupt_error != asio::error::operation_aborted;
    const bool ticked = !tick_error;
    const bool registered = !receive_error;
    const unsigned first = static_cast<unsigned>(runtime::random_u64() % 3);
    for (unsigned i = 0; i < 3; ++i) {
      switch ((first + i) % 3) {
        case 0:
          if (interrupted) on_interrupt(state);
          break;
        case 1:
          if (ticked) {
            ticks.tick_taken();
            on_tick(state);
          }
          break;
        case 2:
          if (registered) on_registration(state, std::move(message));
          break;
      }
    }
  }
}

}  // namespace quorvex::aggregator
