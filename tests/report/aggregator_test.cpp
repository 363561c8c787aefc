// The aggregator: the interval arithmetic over counter blocks, and the task
// itself on a running runtime, its reports read from a pipe on standard
// output. Ctrl-C ends the process, so those cases run as death tests.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "report/aggregator.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/streams.hpp"
#include "support/capture.hpp"

namespace quorvex::aggregator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr std::uint64_t u64_max = UINT64_MAX;
// The local time that starts a text report line.
const std::string time_text = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

std::shared_ptr<WalkerData> walker_block(std::array<std::uint64_t, 3> counts) {
  auto block = std::make_shared<WalkerData>();
  block->pkts_sent = counts[0];
  block->pkts_rcvd = counts[1];
  block->pkts_lost = counts[2];
  return block;
}

std::shared_ptr<BouncerData> bouncer_block(std::array<std::uint64_t, 9> counts) {
  auto block = std::make_shared<BouncerData>();
  std::atomic<std::uint64_t>* fields[] = {
      &block->pkts_rcvd,  &block->pkts_sent,  &block->invalid_key,          &block->decode_error,
      &block->recv_error, &block->send_error, &block->icmp_port_unreachable, &block->icmp_host_unreachable,
      &block->icmp_network_unreachable};
  for (std::size_t i = 0; i < counts.size(); ++i) *fields[i] = counts[i];
  return block;
}

std::array<std::uint64_t, 3> counters_of(const WalkerStats& s) { return {s.pkts_sent, s.pkts_rcvd, s.pkts_lost}; }

std::array<std::uint64_t, 9> counters_of(const BouncerStats& s) {
  return {s.pkts_rcvd,  s.pkts_sent,  s.invalid_key,           s.decode_error,          s.recv_error,
          s.send_error, s.icmp_port_unreachable, s.icmp_host_unreachable, s.icmp_network_unreachable};
}

Timestamp utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Runs one interval update over `blocks` from `totals` and checks what it
// returns (the increase, stamped now) and the totals it leaves (the sums,
// unstamped).
template <typename Stats, typename Blocks, typename Update, std::size_t N>
void expect_interval(Update update, const Blocks& blocks, Stats totals,
                     const std::array<std::uint64_t, N>& increase_want,
                     const std::array<std::uint64_t, N>& totals_want) {
  const Timestamp before = utc_now();
  const Stats increase = update(blocks, totals);
  const Timestamp after = utc_now();
  EXPECT_EQ(counters_of(increase), increase_want);
  ASSERT_TRUE(increase.timestamp.has_value());
  EXPECT_GE(*increase.timestamp, before);
  EXPECT_LE(*increase.timestamp, after);
  EXPECT_EQ(counters_of(totals), totals_want);
  EXPECT_FALSE(totals.timestamp.has_value());
}

// ---------------------------------------------------------------- interval arithmetic

TEST(UpdateWalkerInterval, IncreaseSinceTheTotalsThenTotalsHoldTheSums) {
  struct Case {
    const char* name;
    std::vector<std::array<std::uint64_t, 3>> blocks;
    std::array<std::uint64_t, 3> totals_before;
    std::array<std::uint64_t, 3> increase;
    std::array<std::uint64_t, 3> totals_after;
  } cases[] = {
      {"empty list", {}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {"one block", {{7, 5, 2}}, {0, 0, 0}, {7, 5, 2}, {7, 5, 2}},
      {"every block of the list", {{1, 2, 3}, {10, 20, 30}, {100, 200, 300}}, {0, 0, 0}, {111, 222, 333},
       {111, 222, 333}},
      {"growth since the totals", {{10, 9, 1}, {5, 5, 0}}, {12, 11, 1}, {3, 3, 0}, {15, 14, 1}},
      {"total above the sum wraps", {{3, 3, 3}}, {5, 3, 0}, {18446744073709551614u, 0, 3}, {3, 3, 3}},
      {"sums wrap modulo 2^64", {{u64_max, 0, 0}, {2, 0, 0}}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<WalkerData>> blocks;
    for (const auto& counts : c.blocks) blocks.push_back(walker_block(counts));
    const WalkerStats totals{std::nullopt, c.totals_before[0], c.totals_before[1], c.totals_before[2]};
    expect_interval(update_walker_interval, blocks, totals, c.increase, c.totals_after);
  }
}

TEST(UpdateBouncerInterval, IncreaseSinceTheTotalsThenTotalsHoldTheSums) {
  // Distinct values per position catch a counter read into the wrong place.
  struct Case {
    const char* name;
    std::vector<std::array<std::uint64_t, 9>> blocks;
    std::array<std::uint64_t, 9> totals_before;
    std::array<std::uint64_t, 9> increase;
    std::array<std::uint64_t, 9> totals_after;
  } cases[] = {
      {"empty list", {}, {}, {}, {}},
      {"every block of the list",
       {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 20, 30, 40, 50, 60, 70, 80, 90}},
       {},
       {11, 22, 33, 44, 55, 66, 77, 88, 99},
       {11, 22, 33, 44, 55, 66, 77, 88, 99}},
      {"growth since the totals",
       {{11, 22, 33, 44, 55, 66, 77, 88, 99}},
       {10, 20, 30, 40, 50, 60, 70, 80, 90},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {11, 22, 33, 44, 55, 66, 77, 88, 99}},
      {"total above the sum wraps",
       {{3, 3, 3, 3, 3, 3, 3, 3, 3}},
       {0, 0, 0, 0, 5, 0, 0, 0, 0},
       {3, 3, 3, 3, 18446744073709551614u, 3, 3, 3, 3},
       {3, 3, 3, 3, 3, 3, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<BouncerData>> blocks;
    for (const auto& counts : c.blocks) blocks.push_back(bouncer_block(counts));
    const auto& t = c.totals_before;
    const BouncerStats totals{std::nullopt, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]};
    expect_interval(update_bouncer_interval, blocks, totals, c.increase, c.totals_after);
  }
}

TEST(UpdateWalkerInterval, SuccessiveCallsReportOnlyTheGrowthAndNewBlocksWhole) {
  std::vector<std::shared_ptr<WalkerData>> blocks{walker_block({4, 3, 1})};
  WalkerStats totals;
  EXPECT_EQ(counters_of(update_walker_interval(blocks, totals)), (std::array<std::uint64_t, 3>{4, 3, 1}));
  EXPECT_EQ(counters_of(update_walker_interval(blocks, totals)), (std::array<std::uint64_t, 3>{0, 0, 0}));
  blocks[0]->pkts_sent += 2;
  blocks.push_back(walker_block({10, 9, 1}));
  EXPECT_EQ(counters_of(update_walker_interval(blocks, totals)), (std::array<std::uint64_t, 3>{12, 9, 1}));
  EXPECT_EQ(counters_of(totals), (std::array<std::uint64_t, 3>{16, 12, 2}));
}

TEST(UpdateBouncerInterval, SuccessiveCallsReportOnlyTheGrowthAndNewBlocksWhole) {
  std::vector<std::shared_ptr<BouncerData>> blocks{bouncer_block({1, 1, 1, 1, 1, 1, 1, 1, 1})};
  BouncerStats totals;
  (void)update_bouncer_interval(blocks, totals);
  EXPECT_EQ(counters_of(update_bouncer_interval(blocks, totals)), (std::array<std::uint64_t, 9>{}));
  blocks[0]->icmp_network_unreachable += 4;
  blocks.push_back(bouncer_block({2, 2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(counters_of(update_bouncer_interval(blocks, totals)),
            (std::array<std::uint64_t, 9>{2, 2, 0, 0, 0, 0, 0, 0, 4}));
}

// ---------------------------------------------------------------- the task

void start_runtime_once() {
  static const bool started = [] {
    runtime::prepare_process();  // a write to a closed pipe fails instead of killing the process
    runtime::start_stream_writers();
    runtime::start(2);
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
  }();
  (void)started;
}

asio::awaitable<std::optional<AggregatorHandle>> create_handle(std::uint64_t interval, cli::OutputMode mode) {
  co_return AggregatorHandle::create(interval, mode);
}

// Creates the aggregator from a task, as the mode tasks do.
AggregatorHandle start_aggregator(std::uint64_t interval, cli::OutputMode mode) {
  return *asio::co_spawn(runtime::next_context(), create_handle(interval, mode), asio::use_future).get();
}

// Awaits a registration from a task; false when it has not finished within
// `limit` (which would mean it waits for a receiver that never comes).
bool await_registration(asio::awaitable<void> registration, std::chrono::milliseconds limit = 2s) {
  auto done = asio::co_spawn(runtime::next_context(), std::move(registration), asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

// The text of a report line after its time text ("HH:MM:SS.mmm ").
std::string counters_text(const std::string& line) { return line.size() > 13 ? line.substr(13) : line; }

// Long enough that a test acts between two reports even on a busy machine.
constexpr std::uint64_t paced_interval = 300;

constexpr std::string_view write_failure = "\nfailed printing to stdout: Broken pipe (os error 32)\n";

// One aggregator per test, its standard output a pipe that the test reads.
// The task never ends by itself: the test ends it by closing the pipe, so that
// its next report fails, which ends the task before standard output is given
// back. Assertions that may print come after that.
class AggregatorTask : public ::testing::Test {
 protected:
  struct Line {
    std::string text;
    steady_clock::time_point arrival;
  };

  static void SetUpTestSuite() { start_runtime_once(); }

  void TearDown() override {
    if (saved_stdout_ >= 0) (void)end_task();
  }

  // `pipe_size`, when given, makes the pipe that small (at least a page).
  void start(std::uint64_t interval, cli::OutputMode mode, int pipe_size = 0) {
    std::fflush(stdout);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    if (pipe_size != 0) {
      ASSERT_EQ(::fcntl(fds[0], F_SETPIPE_SZ, pipe_size), pipe_size);
    }
    read_end_ = fds[0];
    saved_stdout_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    started_ = steady_clock::now();
    handle_.emplace(start_aggregator(interval, mode));
  }

  bool register_walker(std::array<std::uint64_t, 3> counts) {
    return await_registration(handle_->send_walker_counters(walker_block(counts)));
  }
  bool register_walker(std::shared_ptr<WalkerData> block) {
    return await_registration(handle_->send_walker_counters(std::move(block)));
  }
  bool register_bouncer(std::shared_ptr<BouncerData> block) {
    return await_registration(handle_->send_bouncer_counters(std::move(block)));
  }

  // The next line the task writes, or nullopt after `limit`.
  std::optional<Line> next_line(std::chrono::milliseconds limit = 2s) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        Line line{pending_.substr(0, end + 1), pending_arrival_};
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd ready{read_end_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(read_end_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      if (pending_.empty()) pending_arrival_ = steady_clock::now();
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes the pipe, waits until the task has ended on its next report and
  // gives standard output back. Returns what was written on standard error.
  std::string end_task() {
    std::string errors;
    {
      test::CaptureFd stderr_capture(STDERR_FILENO);
      ::close(read_end_);
      const auto deadline = steady_clock::now() + 5s;
      while (stderr_capture.text().find(write_failure) == std::string::npos && steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      errors = stderr_capture.text();
    }
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    saved_stdout_ = -1;
    return errors;
  }

  std::optional<AggregatorHandle> handle_;
  steady_clock::time_point started_;

 private:
  int read_end_ = -1;
  int saved_stdout_ = -1;
  std::string pending_;
  steady_clock::time_point pending_arrival_;
};

TEST_F(AggregatorTask, ReportsFollowTheIntervalGridAndSkipMissedTicks) {
  constexpr auto interval = std::chrono::milliseconds(paced_interval);
  // How late a report may come on a busy machine; below 0.75 intervals, so
  // that a grid moved to the late tick would show.
  constexpr auto late = 200ms;
  start(interval.count(), cli::OutputMode::JSON);
  std::vector<std::optional<Line>> lines;
  lines.push_back(next_line());
  lines.push_back(next_line());
  // Hold both workers until 4.75 intervals after the start: the ticks at 3
  // and 4 intervals are missed. The late tick is taken once, at 4.75, and the
  // next one is due on the same grid, at 5 intervals.
  const auto held_until = started_ + interval * 19 / 4;
  for (int worker = 0; worker < 2; ++worker)
    asio::post(runtime::next_context(), [held_until] { std::this_thread::sleep_until(held_until); });
  lines.push_back(next_line());
  lines.push_back(next_line());
  (void)end_task();

  const std::chrono::milliseconds due[] = {interval, 2 * interval, interval * 19 / 4, 5 * interval};
  ASSERT_EQ(lines.size(), std::size(due));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(lines[i].has_value());
    // Nothing registered: the same line in every output mode.
    EXPECT_EQ(lines[i]->text, "WE HAVE NO COUNTERS\n");
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(lines[i]->arrival - started_);
    EXPECT_GE(at, due[i]);
    EXPECT_LT(at, due[i] + late);
  }
}

TEST_F(AggregatorTask, RegistrationBetweenTicksCountsWholeInTheNextIncrease) {
  start(paced_interval, cli::OutputMode::Verbose);
  auto first = walker_block({0, 0, 0});
  ASSERT_TRUE(register_walker(first));
  const auto line1 = next_line();
  first->pkts_sent += 3;
  first->pkts_rcvd += 2;
  ASSERT_TRUE(register_walker({5, 4, 1}));
  const auto line2 = next_line();
  const auto line3 = next_line();
  (void)end_task();

  ASSERT_TRUE(line1 && line2 && line3);
  EXPECT_THAT(line1->text, ::testing::MatchesRegex(time_text + " pkts_sent: 0 pkts_rcvd: 0 pkts_lost: 0\n"));
  EXPECT_EQ(counters_text(line2->text), "pkts_sent: 8 pkts_rcvd: 6 pkts_lost: 1\n");
  EXPECT_EQ(counters_text(line3->text), "pkts_sent: 0 pkts_rcvd: 0 pkts_lost: 0\n");
}

TEST_F(AggregatorTask, RegistrationsInARowAreAllTakenOnce) {
  constexpr int blocks = 200;
  start(50, cli::OutputMode::Standard);
  int registered = 0;
  for (int i = 0; i < blocks; ++i) registered += register_walker({1, 1, 0}) ? 1 : 0;
  // Reports during the registrations show part of the blocks; together the
  // increases count every block exactly once.
  std::uint64_t reported = 0;
  std::vector<std::string> texts;
  for (int i = 0; i < 100 && reported < blocks; ++i) {
    const auto line = next_line();
    if (!line) break;
    texts.push_back(line->text);
    unsigned long long sent = 0, rcvd = 0;
    if (std::sscanf(counters_text(line->text).c_str(), "pkts_sent: %llu pkts_rcvd: %llu", &sent, &rcvd) == 2)
      reported += sent;
  }
  const auto after = next_line();
  (void)end_task();

  EXPECT_EQ(registered, blocks);
  EXPECT_EQ(reported, static_cast<std::uint64_t>(blocks)) << ::testing::PrintToString(texts);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(counters_text(after->text), "pkts_sent: 0 pkts_rcvd: 0\n");
}

TEST_F(AggregatorTask, WalkerBlocksTakePrecedenceOverBouncerBlocks) {
  start(paced_interval, cli::OutputMode::Standard);
  auto bouncer = bouncer_block({4, 4, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(register_bouncer(bouncer));
  const auto bouncer_line = next_line();
  ASSERT_TRUE(register_walker({2, 1, 1}));
  bouncer->pkts_rcvd += 10;
  const auto walker_line = next_line();
  const auto walker_line2 = next_line();
  (void)end_task();

  ASSERT_TRUE(bouncer_line && walker_line && walker_line2);
  EXPECT_EQ(counters_text(bouncer_line->text), "pkts_rcvd: 4 pkts_sent: 4\n");
  EXPECT_EQ(counters_text(walker_line->text), "pkts_sent: 2 pkts_rcvd: 1 pkts_lost: 1\n");
  EXPECT_EQ(counters_text(walker_line2->text), "pkts_sent: 0 pkts_rcvd: 0\n");
}

TEST_F(AggregatorTask, JsonModeReportsTheIncreaseWithItsUtcTimestamp) {
  start(paced_interval, cli::OutputMode::JSON);
  ASSERT_TRUE(register_bouncer(bouncer_block({1, 2, 3, 4, 5, 6, 7, 8, 9})));
  const auto line = next_line();
  (void)end_task();

  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(line->text,
              ::testing::MatchesRegex(R"(\{"timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\.[0-9]+)?Z",)"
                                      R"("pkts_rcvd":1,"pkts_sent":2,"invalid_key":3,"decode_error":4,)"
                                      R"("recv_error":5,"send_error":6,"icmp_port_unreachable":7,)"
                                      R"("icmp_host_unreachable":8,"icmp_network_unreachable":9\})"
                                      "\n"));
}

TEST_F(AggregatorTask, ClosedStandardOutputEndsTheTaskAndLaterRegistrationsAreDropped) {
  start(50, cli::OutputMode::Standard);
  ASSERT_TRUE(register_walker({1, 1, 0}));
  ASSERT_TRUE(next_line().has_value());
  const std::string errors = end_task();
  EXPECT_THAT(errors, HasSubstr("panicked at src/report/output.cpp:"));
  EXPECT_THAT(errors, HasSubstr(write_failure));
  // The channel holds one message: without a receiver the second
  // registration would wait for ever.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(register_walker({1, 1, 0})) << "registration " << i;
}

// Milliseconds since midnight of a report line's time text ("HH:MM:SS.mmm",
// UTC in these tests); -1 for another line.
int time_of_line(const std::string& line) {
  int hours = 0, minutes = 0, seconds = 0, millis = 0;
  if (std::sscanf(line.c_str(), "%2d:%2d:%2d.%3d", &hours, &minutes, &seconds, &millis) != 4) return -1;
  return ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
}

int time_of_day(std::chrono::system_clock::time_point time) {
  const auto since_midnight = time - std::chrono::floor<std::chrono::days>(time);
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since_midnight).count());
}

TEST_F(AggregatorTask, StalledReaderHoldsNoWorkerAndGetsBoundedReportsThatLoseNoCount) {
  // A report every millisecond into a pipe of one page that nobody reads for
  // three seconds: the pipe fills at once, the queue within about a second.
  constexpr int small_pipe = 4096;
  constexpr auto stall = 3s;
  constexpr std::uint64_t counted_in_stall = 1000;
  start(1, cli::OutputMode::Standard, small_pipe);
  auto block = walker_block({0, 0, 0});
  ASSERT_TRUE(register_walker(block));
  const auto stall_from = std::chrono::system_clock::now();
  std::this_thread::sleep_for(stall * 2 / 3);

  // Every worker runs a job posted to it at once (runs of eight jobs go to
  // one worker, so sixteen reach both), and a count made while the queue is
  // full is not lost.
  const bool queue_full = !runtime::stdout_has_room();
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 16; ++i) jobs.push_back(asio::post(runtime::next_context(), asio::use_future));
  int jobs_run = 0;
  for (auto& job : jobs) jobs_run += job.wait_for(500ms) == std::future_status::ready ? 1 : 0;
  block->pkts_sent += counted_in_stall;
  std::this_thread::sleep_until(stall_from + stall);
  const auto stall_to = std::chrono::system_clock::now();

  // Read again: the reports made during the stall, then newer ones, until one
  // made after the stall shows that everything made before has been read.
  std::uint64_t reported = 0;
  int made_in_stall = 0;
  std::optional<Line> line;
  while ((line = next_line())) {
    unsigned long long sent = 0;
    if (std::sscanf(counters_text(line->text).c_str(), "pkts_sent: %llu", &sent) == 1) reported += sent;
    const int made = time_of_line(line->text);
    if (made > time_of_day(stall_from) && made <= time_of_day(stall_to)) ++made_in_stall;
    if (made > time_of_day(stall_to + 100ms)) break;
  }
  (void)end_task();

  EXPECT_TRUE(queue_full);
  EXPECT_EQ(jobs_run, 16);
  ASSERT_TRUE(line.has_value()) << "the reports did not resume";
  EXPECT_EQ(reported, counted_in_stall);
  // A report a millisecond would be 3000 lines; the queue and the pipe hold
  // about 1100 of them.
  if (time_of_day(stall_from) < time_of_day(stall_to + 100ms)) {  // not across midnight
    EXPECT_GT(made_in_stall, 0);
    EXPECT_LE(made_in_stall, static_cast<int>(runtime::stdout_queue_lines) + small_pipe / 32);
  }
}

// ---------------------------------------------------------------- Ctrl-C

// Ctrl-C ends the process, so each case runs in a child process of its own.
// The child sends its reports to standard error, where the death test reads
// them, and interrupts itself after a few reports.
class AggregatorInterrupt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start_runtime_once();
  }
};

void run_until_interrupted(cli::OutputMode mode, const std::vector<std::array<std::uint64_t, 3>>& walkers,
                           const std::vector<std::array<std::uint64_t, 9>>& bouncers) {
  // Whatever the test framework still holds for standard output must not
  // turn up in the middle of the lines under test.
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  const AggregatorHandle handle = start_aggregator(50, mode);
  for (const auto& counts : walkers) (void)await_registration(handle.send_walker_counters(walker_block(counts)));
  for (const auto& counts : bouncers) (void)await_registration(handle.send_bouncer_counters(bouncer_block(counts)));
  std::this_thread::sleep_for(200ms);
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(5s);
  std::_Exit(3);  // not reached: the interrupt ends the process
}

TEST_F(AggregatorInterrupt, TextModesPrintTheSummaryOfAllCountsThenEndWithStatus0) {
  EXPECT_EXIT(run_until_interrupted(cli::OutputMode::Standard, {{7, 5, 2}, {3, 3, 0}}, {}),
              ::testing::ExitedWithCode(0),
              ::testing::ContainsRegex("\nClient summary:\n" + time_text +
                                       " pkts_sent: 10 pkts_rcvd: 8 pkts_lost: 2\n$"));
  EXPECT_EXIT(run_until_interrupted(cli::OutputMode::Verbose, {}, {{1, 2, 3, 4, 5, 6, 7, 8, 9}}),
              ::testing::ExitedWithCode(0),
              ::testing::ContainsRegex("\nServer summary:\n" + time_text +
                                       " pkts_rcvd: 1 pkts_sent: 2 send_error: 6 invalid_key: 3 decode_error: 4 \\("
                                       " icmp_port_unreachable: 7 icmp_host_unreachable: 8"
                                       " icmp_network_unreachable: 9 recv_error: 5 \\)\n$"));
  // Walker blocks take precedence: only the client summary.
  EXPECT_EXIT(run_until_interrupted(cli::OutputMode::Standard, {{1, 1, 0}}, {{9, 9, 0, 0, 0, 0, 0, 0, 0}}),
              ::testing::ExitedWithCode(0),
              ::testing::AllOf(::testing::ContainsRegex("\nClient summary:\n" + time_text +
                                                        " pkts_sent: 1 pkts_rcvd: 1\n$"),
                               ::testing::Not(HasSubstr("Server summary:"))));
}

// A task that cannot listen for Ctrl-C (no descriptor left for Asio's signal
// pipe) acts on that as on Ctrl-C, at once: before any report.
void run_with_refused_listener() {
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  ::setenv("RUST_LOG", "info", 1);
  ::setenv("NO_COLOR", "1", 1);
  log::install(false);
  refuse_interrupt_listener_for_testing(EMFILE);
  const AggregatorHandle handle = start_aggregator(50, cli::OutputMode::Standard);
  std::this_thread::sleep_for(5s);
  std::_Exit(3);  // not reached
}

TEST_F(AggregatorInterrupt, ListenerThatCannotBeMadeEndsTheRunAsCtrlCDoes) {
  EXPECT_EXIT(run_with_refused_listener(), ::testing::ExitedWithCode(0),
              ::testing::MatchesRegex("[^\n]* INFO quorvex::aggregator: CTRL\\+C, exiting\n"));
}

TEST_F(AggregatorInterrupt, NoSummaryInJsonModeNorWithoutCounters) {
  EXPECT_EXIT(run_until_interrupted(cli::OutputMode::JSON, {{7, 5, 2}}, {}), ::testing::ExitedWithCode(0),
              ::testing::AllOf(::testing::ContainsRegex("\"pkts_lost\":0\\}\n$"),
                               ::testing::Not(HasSubstr("summary"))));
  EXPECT_EXIT(run_until_interrupted(cli::OutputMode::Standard, {}, {}), ::testing::ExitedWithCode(0),
              ::testing::AllOf(::testing::ContainsRegex("\nWE HAVE NO COUNTERS\n$"),
                               ::testing::Not(HasSubstr("summary"))));
}

}  // namespace
}  // namespace quorvex::aggregator
