// The aggregator: takes the registrations of counter blocks, prints the
// increase of all registered counters every interval, and on Ctrl-C prints the
// running totals and ends the process.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "report/counters.hpp"

namespace quorvex::aggregator {

using report::BouncerData;
using report::BouncerStats;
using report::Timestamp;
using report::WalkerData;
using report::WalkerStats;

// A registration: the counter block of one walker or of one bouncer.
using AggregatorMessage = std::variant<std::shared_ptr<WalkerData>, std::shared_ptr<BouncerData>>;

// The way from the handle to the aggregator task.
struct Registrations;

// The one way into the aggregator: creating it starts the detached aggregator
// task; its registrations reach the task in order.
class AggregatorHandle {
 public:
  // Must be called from a task on the runtime.
  static AggregatorHandle create(std::uint64_t interval, const cli::OutputMode& output_mode);

  boost::asio::awaitable<void> send_walker_counters(std::shared_ptr<WalkerData> block) const;
  boost::asio::awaitable<void> send_bouncer_counters(std::shared_ptr<BouncerData> block) const;

 private:
  explicit AggregatorHandle(std::shared_ptr<Registrations> registrations) : registrations_(std::move(registrations)) {}
  boost::asio::awaitable<void> send(AggregatorMessage& message) const;

  std::shared_ptr<Registrations> registrations_;
};

// Test seam: aggregator tasks that start from now on cannot make their Ctrl-C
// listener, which fails with the system error `error` as it does in a process
// without a descriptor left for the signal pipe; 0 lets them listen again.
void refuse_interrupt_listener_for_testing(int error);

// One sweep over the blocks: returns the increase since the previous call,
// stamped with the current UTC time, and stores the sums as the new totals.
WalkerStats update_walker_interval(const std::vector<std::shared_ptr<WalkerData>>& blocks, WalkerStats& totals);
BouncerStats update_bouncer_interval(const std::vector<std::shared_ptr<BouncerData>>& blocks,
                                     BouncerStats& totals);

void output_walker_stats(const WalkerStats& stats, const cli::OutputMode& output_mode);
void output_bouncer_stats(const BouncerStats& stats, const cli::OutputMode& output_mode);

}  // namespace quorvex::aggregator
