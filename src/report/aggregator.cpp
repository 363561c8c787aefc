#include "report/aggregator.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <limits>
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
#include "runtime/runtime.hpp"
#include "runtime/streams.hpp"

namespace quorvex::aggregator {

// The registration channel holds one message; `receiver_gone` is raised when
// the aggregator task ends (see Receiver).
struct Registrations {
  explicit Registrations(boost::asio::io_context& context) : channel(context, 1) {}
  runtime::Channel<AggregatorMessage> channel;
  std::atomic<bool> receiver_gone{false};
};

namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;
constexpr auto relaxed = std::memory_order_relaxed;

// Longer intervals are cut to about 34 years, which keeps the timer's grid
// arithmetic inside the clock's range; such a run never reports anyway.
constexpr std::uint64_t longest_interval_ms = std::uint64_t{1} << 40;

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
  increase.timestamp = report::utc_now();
  totals = sums;
  return increase;
}

// The receiving side of the registration channel, as the task holds it. When
// the task ends (on a failure; it never returns otherwise) the receiver is
// gone: registrations from then on are dropped at once, and a registration
// that is waiting, or waits for room, is released so that no sender waits for
// ever. The flag is raised first, so a sender that saw it down sends at most
// once more, and that send is taken below or finds the channel empty.
struct Receiver {
  std::shared_ptr<Registrations> registrations;

  ~Receiver() {
    registrations->receiver_gone.store(true);
    registrations->channel.cancel();
    while (registrations->channel.try_receive([](boost::system::error_code, AggregatorMessage) {})) {
    }
  }
};

// The report timer's ticks fall on the grid start + k * period, the first one
// at start itself. After a tick has been taken the next one is due at the
// first grid point after now, so a late task skips the ticks it missed
// instead of catching up in a burst, and the grid never shifts.
steady_clock::time_point next_grid_point(steady_clock::time_point start, steady_clock::duration period) {
  return start + ((steady_clock::now() - start) / period + 1) * period;
}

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
  if (const int refused = refused_listener.load()) return {refused, boost::system::system_category()};
  try {
    interrupts.emplace(executor);
  } catch (const boost::system::system_error& failure) {
    return failure.code();
  }
  boost::system::error_code error;
  interrupts->add(SIGINT, error);
  return error;
}

void on_registration(State& state, AggregatorMessage message) {
  if (auto* walker = std::get_if<std::shared_ptr<WalkerData>>(&message)) {
    LOG_DEBUG(log::target::aggregator, "Walker counters received");
    state.walker_blocks.push_back(std::move(*walker));
  } else {
    LOG_DEBUG(log::target::aggregator, "Bouncer counters received");
    state.bouncer_blocks.push_back(std::get<std::shared_ptr<BouncerData>>(std::move(message)));
  }
}

// The aggregator task: reports at every tick, takes the registrations as they
// come, and ends the process on Ctrl-C.
asio::awaitable<void> run_aggregator(std::shared_ptr<Registrations> registrations, std::uint64_t interval,
                                     cli::OutputMode output_mode) {
  const Receiver receiver{std::move(registrations)};
  const auto executor = co_await asio::this_coro::executor;
  log::event(log::Level::Debug, log::target::aggregator, "Starting run_aggregator",
             {{"interval", interval}, {"output_mode", log::Display{cli::display_name(output_mode)}}});

  State state{output_mode, {}, {}, {}, {}};
  // Room for the most sessions a run can have: pages are resident only once
  // written, so 10000 sessions cost 16 B of it each, where doubling left 26 B.
  constexpr std::size_t most_sessions = std::numeric_limits<std::uint16_t>::max();
  state.walker_blocks.reserve(most_sessions);
  state.bouncer_blocks.reserve(most_sessions);
  const steady_clock::time_point start = steady_clock::now();
  const steady_clock::duration period = std::chrono::milliseconds(std::min(interval, longest_interval_ms));
  asio::steady_timer ticks(executor, start);
  co_await ticks.async_wait(asio::use_awaitable);  // the first tick is due at once and reports nothing
  ticks.expires_at(next_grid_point(start, period));
  LOG_DEBUG(log::target::aggregator, "Starting aggregator loop");

  // Installing the handler takes SIGINT's default action away: from here on
  // Ctrl-C reaches this task. One signal set serves every pass, so an
  // interrupt that comes between two passes waits for the next one. A
  // listener that cannot be made is acted on as an interrupt, like a wait
  // that completes with an error below.
  std::optional<asio::signal_set> interrupts;
  if (listen_for_interrupts(interrupts, executor)) on_interrupt(state);

  for (;;) {
    [[maybe_unused]] auto [order, interrupt_error, signal_number, tick_error, receive_error, message] =
        co_await asio::experimental::make_parallel_group(interrupts->async_wait(asio::deferred),
                                                         ticks.async_wait(asio::deferred),
                                                         receiver.registrations->channel.async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The waits that lost were cancelled, but one may have completed all the
    // same: a registration it received and a tick that fell due are handled
    // too, never lost. When several are there, a random one goes first and
    // the others follow in the order interrupt, tick, registration.
    const bool interrupted = interrupt_error != asio::error::operation_aborted;
    const bool ticked = !tick_error;
    const bool registered = !receive_error;
    const unsigned first = static_cast<unsigned>(runtime::random_u64() % 3);
    for (unsigned i = 0; i < 3; ++i) {
      const unsigned turn = (first + i) % 3;
      if (turn == 0 && interrupted) on_interrupt(state);
      if (turn == 1 && ticked) {
        ticks.expires_at(next_grid_point(start, period));
        on_tick(state);
      }
      if (turn == 2 && registered) on_registration(state, std::move(message));
    }
  }
}

}  // namespace

void refuse_interrupt_listener_for_testing(int error) { refused_listener.store(error); }

WalkerStats update_walker_interval(const std::vector<std::shared_ptr<WalkerData>>& blocks, WalkerStats& totals) {
  return update_interval(blocks, totals);
}

BouncerStats update_bouncer_interval(const std::vector<std::shared_ptr<BouncerData>>& blocks,
                                     BouncerStats& totals) {
  return update_interval(blocks, totals);
}

void output_walker_stats(const WalkerStats& stats, const cli::OutputMode& output_mode) {
  if (output_mode == cli::OutputMode::JSON) return output::print_walker_json(stats);
  output::print_walker(stats, output_mode == cli::OutputMode::Verbose);
}

void output_bouncer_stats(const BouncerStats& stats, const cli::OutputMode& output_mode) {
  if (output_mode == cli::OutputMode::JSON) return output::print_bouncer_json(stats);
  output::print_bouncer(stats, output_mode == cli::OutputMode::Verbose);
}

AggregatorHandle AggregatorHandle::create(std::uint64_t interval, const cli::OutputMode& output_mode) {
  auto registrations = std::make_shared<Registrations>(runtime::next_context());
  // Detached: the join handle is dropped at once and nobody awaits the task.
  (void)runtime::spawn_on(runtime::this_worker(), [registrations, interval, output_mode](runtime::TaskId) {
    return run_aggregator(registrations, interval, output_mode);
  });
  return AggregatorHandle(std::move(registrations));
}

// The registration is built into a named message before anything is awaited:
// g++ 12 mishandles a temporary that owns a reference and is handed to a
// coroutine within a co_await expression (it releases the reference twice).
asio::awaitable<void> AggregatorHandle::send(AggregatorMessage& message) const {
  // A registration the aggregator can no longer take is dropped: nothing
  // reports it and the caller goes on.
  if (registrations_->receiver_gone.load()) co_return;
  (void)co_await registrations_->channel.async_send(boost::system::error_code{}, std::move(message),
                                                    asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> AggregatorHandle::send_walker_counters(std::shared_ptr<WalkerData> block) const {
  LOG_DEBUG(log::target::aggregator, "Actor handle received walker counters");
  AggregatorMessage message{std::move(block)};
  co_await send(message);
}

asio::awaitable<void> AggregatorHandle::send_bouncer_counters(std::shared_ptr<BouncerData> block) const {
  LOG_DEBUG(log::target::aggregator, "Actor handle received bouncer counters");
  AggregatorMessage message{std::move(block)};
  co_await send(message);
}

}  // namespace quorvex::aggregator
