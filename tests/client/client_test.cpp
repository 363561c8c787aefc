// The client's pieces on their own: duration texts, the answer test, the
// choice of the target address and list, the reply wait and the walker, the
// last two on loopback against an in-process peer.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "client/client.hpp"
#include "client/walker.hpp"
#include "support/allocations.hpp"
#include "support/capture.hpp"
#include "support/client_peer.hpp"
#include "support/udp_peer.hpp"
#include "tracer/tracer.hpp"


namespace {

namespace asio = boost::asio;
namespace qc = quorvex::quorvex_client;
using quorvex::test::CaptureFd;
using quorvex::test::PeerDatagram;
using quorvex::test::PeerReply;
using quorvex::test::PeerServer;
using quorvex::tracer::Tracer;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Log lines at every level, without colours, for the tests that read them.
void show_all_log_lines() {
  static const bool installed = [] {
    ::setenv("RUST_LOG", "debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    quorvex::log::install(false);
    return true;
  }();
  (void)installed;
}

bool has_line_ending_with(const std::string& text, std::string_view end) {
  return text.find(std::string(end) + "\n") != std::string::npos;
}

// ---------------------------------------------------------------- format_nanos

TEST(FormatNanos, RendersEveryUnitWithRoundingAndCarry) {
  const struct {
    std::uint64_t ns;
    std::string_view text;
  } cases[] = {
      {0, "0 ns"},
      {999, "999 ns"},
      {1'000, "1.000 \xC2\xB5s"},
      {1'500, "1.500 \xC2\xB5s"},
      {999'999, "999.999 \xC2\xB5s"},
      {1'000'000, "1.000 ms"},
      {1'000'499, "1.000 ms"},
      {1'000'500, "1.001 ms"},
      {1'999'999, "2.000 ms"},
      {999'999'499, "999.999 ms"},
      {999'999'500, "1000.000 ms"},
      {999'999'999, "1000.000 ms"},
      {1'000'000'000, "1.000 s"},
      {1'500'000'000, "1.500 s"},
      {1'999'999'999, "2.000 s"},
      {UINT64_MAX, "18446744073.710 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::format_nanos(c.ns), c.text) << c.ns << " ns";
}

// ---------------------------------------------------------------- check_tracer

constexpr std::uint64_t expected_seq = 7;
constexpr std::uint64_t walker_key = 42;
constexpr std::uint64_t walker_payload = 99;

Tracer answer_record(std::uint64_t seq = expected_seq, std::uint64_t key = walker_key,
                     std::uint64_t payload = walker_payload) {
  return Tracer{seq, key, payload, 6000, 6009};
}

// The tracer the walker sent, which the answers above answer (or fail to).
Tracer sent_record(std::uint64_t seq = expected_seq) { return Tracer{seq, walker_key, walker_payload, 0, 0}; }

TEST(CheckTracer, TestsSizeThenSeqThenKeyThenPayload) {
  show_all_log_lines();
  const struct {
    const char* name;
    Tracer record;
    std::size_t len;
    bool valid;
    std::string_view error;  // the ERROR message, empty when valid
  } cases[] = {
      {"valid", answer_record(), 28, true, ""},
      {"ports are not looked at", Tracer{expected_seq, walker_key, walker_payload, 0, 0}, 28, true, ""},
      {"empty", answer_record(), 0, false, "Error in check_tracer: Invalid size"},
      {"short", answer_record(), 27, false, "Error in check_tracer: Invalid size"},
      {"earlier seq", answer_record(6), 28, false, "Invalid seq, expected 7 got 6"},
      {"seq before key", answer_record(8, 1, 1), 28, false, "Invalid seq, expected 7 got 8"},
      {"other key", answer_record(expected_seq, 43), 28, false, "Invalid key, got 43"},
      {"key before payload", answer_record(expected_seq, 44, 1), 28, false, "Invalid key, got 44"},
      {"other payload", answer_record(expected_seq, walker_key, 100), 28, false, "Invalid payload"},
  };
  for (const auto& c : cases) {
    qc::ReceiveBuffer buffer{};
    const auto bytes = c.record.to_bytes();
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.len), buffer.begin());
    CaptureFd err(2);
    EXPECT_EQ(qc::check_tracer(sent_record(), buffer, c.len), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(err.text(), "") << c.name;
    } else {
      EXPECT_TRUE(has_line_ending_with(err.text(), fmt::format("ERROR quorvex::quorvex_client: {}", c.error)))
          << c.name << ": " << err.text();
    }
  }
}

// ---------------------------------------------------------------- target list

udp::endpoint endpoint(std::string_view address, std::uint16_t port) {
  return {asio::ip::make_address(std::string(address)), port};
}

TEST(ChooseIpAddress, TakesTheFirstIpv4ElseTheFirstEntry) {
  const struct {
    const char* name;
    std::vector<udp::endpoint> resolved;
    std::optional<std::string> chosen;
  } cases[] = {
      {"nothing resolved", {}, std::nullopt},
      {"one IPv4", {endpoint("198.18.0.1", 6000)}, "198.18.0.1"},
      {"IPv6 then IPv4 twice",
       {endpoint("2001:db8::1", 6000), endpoint("198.18.0.2", 6000), endpoint("198.18.0.3", 6000)},
       "198.18.0.2"},
      {"IPv6 only", {endpoint("2001:db8::1", 6000), endpoint("2001:db8::2", 6000)}, "2001:db8::1"},
      {"scope id dropped", {endpoint("fe80::1%1", 6000)}, "fe80::1"},
  };
  for (const auto& c : cases) {
    const auto chosen = qc::choose_ip_address(c.resolved);
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.name;
    if (chosen) {
      EXPECT_EQ(chosen->to_string(), *c.chosen) << c.name;
    }
  }
}

TEST(BuildTargetList, OneAddressPerPortOfTheAnsweredRange) {
  const auto v4 = asio::ip::make_address("127.0.0.1");
  const auto v6 = asio::ip::make_address("2001:db8::1");

  EXPECT_TRUE(qc::build_target_list(v4, 6009, 6000)->empty());

  const auto single = qc::build_target_list(v4, 7000, 7000);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0], endpoint("127.0.0.1", 7000));

  const auto range = qc::build_target_list(v4, 7000, 7009);
  ASSERT_EQ(range->size(), 10u);
  for (std::size_t i = 0; i < range->size(); ++i) EXPECT_EQ((*range)[i], endpoint("127.0.0.1", 7000 + i));

  const auto all = qc::build_target_list(v4, 0, 65535);
  ASSERT_EQ(all->size(), 65536u);
  EXPECT_EQ(all->front().port(), 0);
  EXPECT_EQ(all->back().port(), 65535);
  EXPECT_EQ(all->capacity(), all->size());

  const auto ipv6 = qc::build_target_list(v6, 6000, 6001);
  ASSERT_EQ(ipv6->size(), 2u);
  EXPECT_EQ(quorvex::runtime::format_endpoint((*ipv6)[1]), "[2001:db8::1]:6001");
}

// ---------------------------------------------------------------- reply wait

// A walker-side socket, a peer socket that plays the target, and a second
// peer socket on another port of the same address. Every case runs with the
// first receive started at once and after the worker's ready tasks.
class WaitForAnswer : public ::testing::TestWithParam<qc::ReplyWait::Start> {
 protected:
  void SetUp() override {
    show_all_log_lines();
    for (quorvex::runtime::UdpSocket* socket : {&walker_, &target_, &other_}) {
      socket->open(udp::v4());
      socket->bind(endpoint("127.0.0.1", 0));
    }
    walker_.non_blocking(true);
  }

  // Sends `bytes` to the walker from `from`.
  void send_from(quorvex::runtime::UdpSocket& from, const std::vector<std::uint8_t>& bytes) {
    from.send_to(asio::buffer(bytes), walker_.local_endpoint());
  }

  qc::ReplyOutcome wait(std::chrono::milliseconds timeout, std::uint64_t seq = expected_seq) {
    std::optional<qc::ReplyOutcome> outcome;
    // Another walker of the worker waits too: one alone on its worker starts
    // its receive at once in either mode.
    neighbour_.arm(std::chrono::steady_clock::now() + timeout);
    quorvex::runtime::spawn_routine_on(context_, &wait_once, this, timeout, seq, GetParam(), &outcome);
    context_.restart();
    context_.run_for(timeout + 2s);
    return outcome.value();
  }

  static quorvex::runtime::Routine wait_once(quorvex::runtime::TaskId, WaitForAnswer* self,
                                             std::chrono::milliseconds timeout, std::uint64_t seq,
                                             qc::ReplyWait::Start start, std::optional<qc::ReplyOutcome>* outcome) {
    const Tracer sent = sent_record(seq);
    *outcome = co_await qc::wait_for_answer(self->waits_, self->buffer_, self->target_.local_endpoint(), sent,
                                            timeout, start);
    self->finished_at_ = std::chrono::steady_clock::now();
  }

  asio::io_context context_{1};
  quorvex::runtime::UdpSocket walker_{context_};
  quorvex::runtime::UdpSocket target_{context_};
  quorvex::runtime::UdpSocket other_{context_};
  qc::ReplyWait waits_{walker_};
  qc::ReplyWait neighbour_{other_};
  qc::ReceiveBuffer buffer_{};
  std::chrono::steady_clock::time_point finished_at_;
};

TEST_P(WaitForAnswer, AcceptsTheAnswerFromTheTargetCutTo28Bytes) {
  auto long_answer = quorvex::test::wire(answer_record());
  long_answer.resize(40, 0xEE);
  send_from(target_, long_answer);
  const auto outcome = wait(1s);
  const auto* answered = std::get_if<qc::Answered>(&outcome);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->len, 28u);
}

TEST_P(WaitForAnswer, DropsBadAnswersAndStrangersAndKeepsWaiting) {
  CaptureFd err(2);
  auto wrong_seq = quorvex::test::wire(answer_record(expected_seq - 1));
  send_from(target_, wrong_seq);
  send_from(other_, quorvex::test::wire(answer_record()));  // right record, wrong port
  send_from(target_, std::vector<std::uint8_t>(20, 0));
  send_from(target_, quorvex::test::wire(answer_record()));
  const auto outcome = wait(1s);
  ASSERT_TRUE(std::holds_alternative<qc::Answered>(outcome));
  const std::string text = err.text();
  EXPECT_TRUE(has_line_ending_with(text, "ERROR quorvex::quorvex_client: Invalid seq, expected 7 got 6")) << text;
  EXPECT_TRUE(has_line_ending_with(
      text, fmt::format("DEBUG quorvex::quorvex_client: Ignoring response from 127.0.0.1:{}",
                        other_.local_endpoint().port())))
      << text;
  EXPECT_TRUE(has_line_ending_with(text, "ERROR quorvex::quorvex_client: Error in check_tracer: Invalid size"))
      << text;
}

TEST_P(WaitForAnswer, StrayDatagramsDoNotMoveTheDeadline) {
  // A stranger sends every 20 ms for longer than the timeout.
  asio::co_spawn(
      context_,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer pace(context_);
        const auto stray = quorvex::test::wire(answer_record());
        for (int i = 0; i < 50; ++i) {
          send_from(other_, stray);
          pace.expires_after(20ms);
          co_await pace.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  const auto start = std::chrono::steady_clock::now();
  CaptureFd err(2);
  const auto outcome = wait(300ms);
  const auto elapsed = finished_at_ - start;
  EXPECT_TRUE(std::holds_alternative<qc::TimedOut>(outcome));
  // A deadline moved by each stray would pass only after the last one, at 1.3 s.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 900ms);
  EXPECT_TRUE(has_line_ending_with(err.text(), fmt::format("Ignoring response from 127.0.0.1:{}",
                                                           other_.local_endpoint().port())));
}

TEST_P(WaitForAnswer, AnAnswerReadyAtTheDeadlineIsTakenOrLeftQueuedNeverLost) {
  // With a deadline that has passed and an answer waiting, either may be
  // taken first; an answer not taken stays in the socket for the next wait.
  int timed_out_first = 0;
  int answered_first = 0;
  for (int trial = 0; trial < 32; ++trial) {
    send_from(target_, quorvex::test::wire(answer_record()));
    bool answered = false;
    for (int attempt = 0; attempt < 64 && !answered; ++attempt) {
      const auto outcome = wait(0ms);
      answered = std::holds_alternative<qc::Answered>(outcome);
      if (attempt == 0) ++(answered ? answered_first : timed_out_first);
    }
    ASSERT_TRUE(answered) << "trial " << trial;
  }
  EXPECT_GT(timed_out_first, 0);
  EXPECT_GT(answered_first, 0);
}

// The walkers of one worker share one queue of deadlines: a short wait that
// starts after a long one must still end at its own deadline, and each must
// end at its own, not at the other's.
quorvex::runtime::Routine wait_and_time(quorvex::runtime::TaskId, qc::ReplyWait* deadline,
                                        std::chrono::milliseconds timeout, std::chrono::steady_clock::duration* waited) {
  qc::ReceiveBuffer buffer{};
  const auto start = std::chrono::steady_clock::now();
  const Tracer sent = sent_record();
  const auto outcome = co_await qc::wait_for_answer(*deadline, buffer, endpoint("127.0.0.1", 9), sent, timeout);
  EXPECT_TRUE(std::holds_alternative<qc::TimedOut>(outcome));
  if (waited != nullptr) *waited = std::chrono::steady_clock::now() - start;
}

TEST(ReplyDeadlines, WaitsOfOneWorkerEndEachAtItsOwnDeadline) {
  asio::io_context context(1);
  struct Waiter {
    std::chrono::milliseconds timeout;
    quorvex::runtime::UdpSocket socket;
    std::optional<qc::ReplyWait> deadline;
    std::chrono::steady_clock::duration waited{};
  };
  // Started in this order, on one event loop.
  std::array<Waiter, 4> waiters{Waiter{600ms, quorvex::runtime::UdpSocket(context), {}, {}},
                                Waiter{150ms, quorvex::runtime::UdpSocket(context), {}, {}},
                                Waiter{400ms, quorvex::runtime::UdpSocket(context), {}, {}},
                                Waiter{150ms, quorvex::runtime::UdpSocket(context), {}, {}}};
  for (Waiter& waiter : waiters) {
    waiter.socket.open(udp::v4());
    waiter.socket.bind(endpoint("127.0.0.1", 0));
    waiter.socket.non_blocking(true);
    waiter.deadline.emplace(waiter.socket);
    quorvex::runtime::spawn_routine_on(context, &wait_and_time, &*waiter.deadline, waiter.timeout, &waiter.waited);
  }
  context.run_for(2s);
  for (const Waiter& waiter : waiters) {
    EXPECT_GE(waiter.waited, waiter.timeout);
    EXPECT_LT(waiter.waited, waiter.timeout + 150ms) << "timeout " << waiter.timeout.count() << " ms";
  }
}

TEST_P(WaitForAnswer, ReportsAReceiveError) {
  // A connected socket gets the refusal of a closed port as its next receive.
  udp::socket closed(context_);
  closed.open(udp::v4());
  closed.bind(endpoint("127.0.0.1", 0));
  const auto closed_endpoint = closed.local_endpoint();
  closed.close();
  walker_.connect(closed_endpoint);
  walker_.send(asio::buffer(quorvex::test::wire(answer_record())));
  const auto outcome = wait(1s);
  const auto* failed = std::get_if<qc::ReceiveFailed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(quorvex::runtime::IoError::os(failed->os_error).text(), "Connection refused (os error 111)");
}

INSTANTIATE_TEST_SUITE_P(FirstReceive, WaitForAnswer,
                         ::testing::Values(qc::ReplyWait::Start::Now, qc::ReplyWait::Start::AfterReadyTasks),
                         [](const auto& info) {
                           return info.param == qc::ReplyWait::Start::Now ? "AtOnce" : "AfterReadyTasks";
                         });

// A wait whose receive is to start after the ready tasks, and whose deadline
// passes before it starts: the deadline queue then finds no receive to
// cancel, and the wait must end by itself rather than receive for ever.
quorvex::runtime::Routine wait_after_wake(quorvex::runtime::TaskId, qc::ReplyWait* deadline,
                                          quorvex::runtime::UdpSocket* wake, std::optional<qc::ReplyOutcome>* outcome) {
  co_await quorvex::runtime::ready<udp::socket::wait_read>(*wake);
  qc::ReceiveBuffer buffer{};
  const Tracer sent = sent_record();
  *outcome = co_await qc::wait_for_answer(*deadline, buffer, endpoint("127.0.0.1", 9), sent, 1ns,
                                          qc::ReplyWait::Start::AfterReadyTasks);
}

TEST(ReplyDeadlines, ADeadlineThatPassesBeforeTheReceiveStartsEndsTheWait) {
  asio::io_context context(1);
  std::array<quorvex::runtime::UdpSocket, 3> sockets{quorvex::runtime::UdpSocket(context),
                                                     quorvex::runtime::UdpSocket(context),
                                                     quorvex::runtime::UdpSocket(context)};
  for (auto& socket : sockets) {
    socket.open(udp::v4());
    socket.bind(endpoint("127.0.0.1", 0));
    socket.non_blocking(true);
  }
  auto& [first_walker, second_walker, wake] = sockets;
  qc::ReplyWait first_deadline(first_walker);
  qc::ReplyWait second_deadline(second_walker);
  // The first walker's deadline arms the worker's timer for 5 ms from now.
  quorvex::runtime::spawn_routine_on(context, &wait_and_time, &first_deadline, std::chrono::milliseconds(5),
                                     nullptr);
  std::optional<qc::ReplyOutcome> outcome;
  quorvex::runtime::spawn_routine_on(context, &wait_after_wake, &second_deadline, &wake, &outcome);
  context.run_for(1ms);
  // The worker is held until the timer has expired, then the wake-up
  // datagram is sent: the next turn of the event loop resumes the second
  // walker, whose deadline passes at once, and only after it runs the timer's
  // handler, which drops that deadline before its receive starts.
  asio::post(context, [&wake] {
    std::this_thread::sleep_for(20ms);
    wake.send_to(asio::buffer(std::array<std::uint8_t, 1>{}), wake.local_endpoint());
  });
  context.run_for(500ms);
  ASSERT_TRUE(outcome.has_value()) << "the wait did not end";
  EXPECT_TRUE(std::holds_alternative<qc::TimedOut>(*outcome));
}

// Thousands of walkers on one worker, every answer back before its walker's
// turn: the worker's timers (the report tick, the reply deadlines) and the
// walkers that do wait must still be served within about one round of all
// walkers, not after the event loop has worked through a backlog of readiness
// events that the walkers which took their answers directly left behind.
TEST(Walkers, ThousandsOnOneWorkerKeepItsTimersOnTime) {
  constexpr std::size_t walkers = 2000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < walkers + 100)
    GTEST_SKIP() << "needs " << walkers + 100 << " open files";
  const rlimit raised{files.rlim_max, files.rlim_max};
  setrlimit(RLIMIT_NOFILE, &raised);

  // Echoes every datagram from its own thread: an echoed tracer answers it.
  quorvex::test::UdpPeer echo;
  const int echo_buffer = 4 << 20;
  setsockopt(echo.fd(), SOL_SOCKET, SO_RCVBUF, &echo_buffer, sizeof echo_buffer);
  const timeval wake{0, 50'000};
  setsockopt(echo.fd(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  std::atomic<bool> stop{false};
  std::thread echoing([&] {
    std::array<std::uint8_t, 64> bytes{};
    sockaddr_storage from{};
    while (!stop.load()) {
      socklen_t from_len = sizeof from;
      const ssize_t size =
          recvfrom(echo.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (size > 0) sendto(echo.fd(), bytes.data(), size, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });

  asio::io_context context(1);
  auto reports = std::make_shared<qc::WalkerReportChannel>(context, walkers);
  auto plan = std::make_shared<qc::WalkPlan>(
      qc::build_target_list(asio::ip::make_address("127.0.0.1"), echo.port(), echo.port()), 1, reports,
      quorvex::cli::ClientMode::Parallel);
  plan->all_started = true;
  std::vector<std::shared_ptr<qc::WalkerData>> counters;
  for (std::size_t i = 0; i < walkers; ++i) counters.push_back(std::make_shared<qc::WalkerData>());
  const auto answered = [&] {
    std::uint64_t sum = 0;
    for (const auto& walker : counters) sum += walker->pkts_rcvd.load();
    return sum;
  };
  // The walkers start a hundred every 5 ms, a burst the echo's socket holds.
  // A timer is due every 20 ms; how late it runs is measured once all the
  // walkers have been going for a while. The delay that nine in ten stay
  // under is judged: a backlog of events keeps the timer back again and
  // again, a busy machine holds it up now and then.
  std::vector<std::chrono::steady_clock::duration> delays;
  std::uint64_t answered_before = 0;
  std::chrono::steady_clock::time_point measured_from;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(context);
        for (std::size_t i = 0; i < walkers; ++i) {
          quorvex::runtime::spawn_routine_on(context, &qc::run_walker, plan, counters[i]);
          if (i % 100 == 99) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
        }
        tick.expires_after(500ms);
        co_await tick.async_wait(asio::use_awaitable);
        measured_from = std::chrono::steady_clock::now();
        answered_before = answered();
        for (;;) {
          const auto due = std::chrono::steady_clock::now() + 20ms;
          tick.expires_at(due);
          co_await tick.async_wait(asio::use_awaitable);
          delays.push_back(std::chrono::steady_clock::now() - due);
        }
      },
      asio::detached);
  context.run_for(2000ms);
  const auto elapsed = std::chrono::steady_clock::now() - measured_from;
  const std::uint64_t answered_meanwhile = answered() - answered_before;
  stop = true;
  echoing.join();

  ASSERT_GT(answered_meanwhile, walkers * 10) << "the walkers hardly ran";
  ASSERT_GE(delays.size(), 10u);
  const auto nine_in_ten = delays.begin() + delays.size() * 9 / 10;
  std::nth_element(delays.begin(), nine_in_ten, delays.end());
  // One round: the time in which every walker has one answer.
  const auto round = elapsed * walkers / answered_meanwhile;
  EXPECT_LT(*nine_in_ten, 5 * round + 2ms)
      << "a round takes " << std::chrono::duration<double, std::milli>(round).count()
      << " ms; nine in ten of the timer's runs were up to "
      << std::chrono::duration<double, std::milli>(*nine_in_ten).count() << " ms late";
}

// ---------------------------------------------------------------- walker

constexpr std::uint64_t run_key = 0x0123456789ABCDEF;

// Runs one walker against `peer` on a private event loop for `duration`,
// collecting its reports.
struct WalkerRun {
  std::shared_ptr<qc::WalkerData> counters = std::make_shared<qc::WalkerData>();
  std::vector<qc::WalkerMessage> reports;
  double cpu_seconds = 0;
  std::string log;  // what the walker wrote to standard error
};

// The walker under test, always with id 7 so that its log lines are known.
quorvex::runtime::Routine walker_seven(quorvex::runtime::TaskId, qc::TargetList targets,
                                       std::shared_ptr<qc::WalkerData> counters,
                                       std::shared_ptr<qc::WalkerReportChannel> reports, quorvex::cli::ClientMode mode,
                                       bool all_started) {
  auto plan = std::make_shared<qc::WalkPlan>(std::move(targets), run_key, std::move(reports), mode);
  plan->all_started = all_started;
  return qc::run_walker(7, std::move(plan), std::move(counters));
}

WalkerRun run_walker_for(qc::TargetList targets, quorvex::cli::ClientMode mode, std::chrono::milliseconds duration) {
  show_all_log_lines();
  WalkerRun run;
  asio::io_context context(1);
  auto channel = std::make_shared<qc::WalkerReportChannel>(context, 4);
  quorvex::runtime::spawn_routine_on(context, &walker_seven, targets, run.counters, channel, mode, false);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (;;) run.reports.push_back(co_await channel->async_receive(asio::use_awaitable));
      },
      asio::detached);
  CaptureFd err(2);
  timespec before{}, after{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  context.run_for(duration);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  run.cpu_seconds = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
  run.log = err.text();
  return run;
}

qc::TargetList peer_targets(const PeerServer& peer) {
  return qc::build_target_list(asio::ip::make_address("127.0.0.1"), peer.first_port(), peer.last_port());
}

// Answers like a bouncer except the tracers whose seq is in `dropped`.
quorvex::test::PeerPolicy drop_seqs(std::vector<std::uint64_t> dropped) {
  return [dropped](const PeerDatagram& datagram, const PeerServer& peer) -> std::vector<PeerReply> {
    if (datagram.tracer && std::find(dropped.begin(), dropped.end(), datagram.tracer->seq) != dropped.end())
      return {};
    return {peer.bounce(datagram)};
  };
}

TEST(Walker, SafeModeReportsEveryWalkUntilOneIsClean) {
  PeerServer peer(2, drop_seqs({2}));
  const auto run = run_walker_for(peer_targets(peer), quorvex::cli::ClientMode::Safe, 1500ms);
  peer.stop();

  ASSERT_EQ(run.reports.size(), 2u);
  const auto& failed = std::get<qc::WalkReport>(run.reports[0]);
  const auto& clean = std::get<qc::WalkReport>(run.reports[1]);
  EXPECT_EQ(failed.drops, 1u);
  EXPECT_GE(failed.duration_ns, 1'000'000'000u);
  EXPECT_EQ(clean.drops, 0u);
  EXPECT_LT(clean.duration_ns, 500'000'000u);  // timed from the end of the failed walk

  // Sequence numbers run on from 1 across ports and walks.
  const auto& received = peer.received();
  ASSERT_GE(received.size(), 4u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_TRUE(received[i].tracer);
    EXPECT_EQ(received[i].tracer->seq, i + 1);
    EXPECT_EQ(received[i].tracer->key, run_key);
    EXPECT_EQ(received[i].tracer->payload, received[0].tracer->payload);
    EXPECT_EQ(received[i].port, peer.first_port() + i % 2);
  }
  const auto sent = run.counters->pkts_sent.load();
  EXPECT_EQ(run.counters->pkts_lost.load(), 1u);

  const std::string first = fmt::format("127.0.0.1:{}", peer.first_port());
  const std::string second = fmt::format("127.0.0.1:{}", peer.last_port());
  for (const std::string& line : {
           fmt::format("DEBUG quorvex::quorvex_client: Starting walker id 7 key={}", run_key),
           fmt::format("DEBUG quorvex::quorvex_client: Walker 7 sent tracer to {} 28 bytes", first),
           fmt::format("DEBUG quorvex::quorvex_client: Tracer received, len: 28 src: {}", first),
           fmt::format("DEBUG quorvex::quorvex_client: Walker 7 timeout on {}", second),
       }) {
    EXPECT_TRUE(has_line_ending_with(run.log, line)) << line;
  }
  const auto bind_at = run.log.find("Walker 7 bind: ");
  ASSERT_NE(bind_at, std::string::npos);
  const std::string bind_line = run.log.substr(bind_at, run.log.find('\n', bind_at) - bind_at);
  EXPECT_TRUE(std::regex_match(bind_line, std::regex(R"(Walker 7 bind: UdpSocket \{ io: PollEvented \{ io: Some\()"
                                                     R"(UdpSocket \{ addr: 0\.0\.0\.0:[1-9][0-9]*, fd: [0-9]+ \}\) \} \})")))
      << bind_line;
  // At most one tracer in flight; the peer may not have read the last one.
  EXPECT_LE(sent - run.counters->pkts_rcvd.load() - run.counters->pkts_lost.load(), 1u);
  EXPECT_LE(sent, received.size() + 1);
}

TEST(Walker, OtherModesReportTheFirstWalkOnlyEvenWithDrops) {
  for (auto mode : {quorvex::cli::ClientMode::Parallel, quorvex::cli::ClientMode::Sequential}) {
    PeerServer peer(3, drop_seqs({1}));
    const auto run = run_walker_for(peer_targets(peer), mode, 1300ms);
    ASSERT_EQ(run.reports.size(), 1u);
    const auto& first = std::get<qc::FirstWalk>(run.reports[0]);
    EXPECT_GE(first.duration_ns, 1'000'000'000u);
    EXPECT_EQ(run.counters->pkts_lost.load(), 1u);
  }
}

TEST(Walker, AFailedSendUsesUpItsSeqCountsNothingAndHoldsTheWalkerOneReplyTimeout) {
  show_all_log_lines();
  PeerServer peer(1, quorvex::test::bounce_all);
  // The walker's socket takes the family of the first address, IPv4: sending
  // to the IPv6 address fails at once.
  auto targets = std::make_shared<std::vector<udp::endpoint>>(
      std::vector<udp::endpoint>{endpoint("127.0.0.1", peer.first_port()), endpoint("::1", peer.first_port())});
  const auto run = run_walker_for(targets, quorvex::cli::ClientMode::Safe, 1300ms);
  peer.stop();
  const auto& received = peer.received();
  ASSERT_EQ(received.size(), 2u);
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].tracer->seq, 2 * i + 1);
  // Only the sends that went out count; the peer may not have read the last one.
  EXPECT_GE(run.counters->pkts_sent.load(), received.size());
  EXPECT_LE(run.counters->pkts_sent.load(), received.size() + 1);
  EXPECT_EQ(run.counters->pkts_lost.load(), 0u);
  EXPECT_TRUE(has_line_ending_with(run.log, "ERROR quorvex::quorvex_client: Walker 7 send_to() error: Address "
                                             "family not supported by protocol (os error 97)"))
      << run.log.substr(0, 2000);
  // The walk report counts the unsent tracer as a drop: such a walk is not
  // clean. It took the reply timeout the failed send held the walker for.
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(std::get<qc::WalkReport>(run.reports[0]).drops, 1u);
  EXPECT_GE(std::get<qc::WalkReport>(run.reports[0]).duration_ns, 1'000'000'000u);
}

TEST(Walker, AWalkWhoseEverySendFailsIsNotCleanAndTakesAReplyTimeoutPerTracer) {
  // Linux refuses a datagram to port 0 (EINVAL) before it leaves the socket.
  constexpr std::size_t ports = 3;
  const auto targets = std::make_shared<std::vector<udp::endpoint>>(ports, endpoint("127.0.0.1", 0));
  constexpr std::string_view send_error =
      "ERROR quorvex::quorvex_client: Walker 7 send_to() error: Invalid argument (os error 22)\n";
  for (const auto mode : {quorvex::cli::ClientMode::Safe, quorvex::cli::ClientMode::Parallel}) {
    const auto run = run_walker_for(targets, mode, 3500ms);
    const std::string shown(quorvex::cli::display_name(mode));
    std::size_t attempts = 0;
    for (auto at = run.log.find(send_error); at != std::string::npos; at = run.log.find(send_error, at + 1))
      ++attempts;
    // Sends at 0, 1, 2 and 3 s, never one right after the other.
    EXPECT_GE(attempts, 3u) << shown;
    EXPECT_LE(attempts, 4u) << shown;
    EXPECT_LT(run.cpu_seconds, 0.2) << shown;
    EXPECT_EQ(run.counters->pkts_sent.load() + run.counters->pkts_rcvd.load() + run.counters->pkts_lost.load(), 0u)
        << shown;
    // The first walk, reported at 3 s, with all its tracers as drops in Safe mode.
    ASSERT_EQ(run.reports.size(), 1u) << shown;
    if (mode == quorvex::cli::ClientMode::Safe) {
      EXPECT_EQ(std::get<qc::WalkReport>(run.reports[0]).drops, ports);
      EXPECT_GE(std::get<qc::WalkReport>(run.reports[0]).duration_ns, 3'000'000'000u);
    } else {
      EXPECT_GE(std::get<qc::FirstWalk>(run.reports[0]).duration_ns, 3'000'000'000u);
    }
  }
}

TEST(Walker, WalksAnIpv6TargetListFromAnIpv6Socket) {
  std::optional<quorvex::test::UdpPeer> peer;
  try {
    peer.emplace("::1");
  } catch (const std::system_error& error) {
    GTEST_SKIP() << "no IPv6 loopback: " << error.what();
  }
  // The peer echoes every tracer: an answer's ports are not looked at.
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
      const auto datagram = peer->receive(20ms);
      if (!datagram) continue;
      // "[::1]:40000"
      const auto colon = datagram->from.rfind(':');
      peer->send_to(datagram->bytes, datagram->from.substr(1, colon - 2),
                    static_cast<std::uint16_t>(std::stoi(datagram->from.substr(colon + 1))));
    }
  });
  const auto targets = qc::build_target_list(asio::ip::make_address("::1"), peer->port(), peer->port());
  const auto run = run_walker_for(targets, quorvex::cli::ClientMode::Safe, 300ms);
  stop = true;
  echo.join();

  EXPECT_GT(run.counters->pkts_rcvd.load(), 10u);
  EXPECT_EQ(run.counters->pkts_lost.load(), 0u);
  EXPECT_LE(run.counters->pkts_sent.load() - run.counters->pkts_rcvd.load(), 1u);
  EXPECT_EQ(run.log.find("send_to() error"), std::string::npos) << run.log.substr(0, 2000);
  EXPECT_NE(run.log.find("Walker 7 bind: UdpSocket { io: PollEvented { io: Some(UdpSocket { addr: [::]:"),
            std::string::npos)
      << run.log.substr(0, 2000);
  ASSERT_FALSE(run.reports.empty());
  EXPECT_EQ(std::get<qc::WalkReport>(run.reports[0]).drops, 0u);
}

TEST(Walker, AllocatesNothingPerTracerWhenDebugIsFilteredOut) {
  {
    const std::uint64_t counted = quorvex::test::thread_allocations();
    auto block = std::make_unique<std::array<char, 64>>();
    ASSERT_EQ(quorvex::test::thread_allocations(), counted + 1) << "the allocation counter is not in use";
  }
  show_all_log_lines();
  const auto shown = quorvex::log::max_level.exchange(quorvex::log::Level::Info);
  for (const bool all_started : {false, true}) {  // the first receive at once, or after the ready tasks
    PeerServer peer(2, quorvex::test::bounce_all);
    auto counters = std::make_shared<qc::WalkerData>();
    asio::io_context context(1);
    auto channel = std::make_shared<qc::WalkerReportChannel>(context, 4);
    // Two walkers: one alone on its worker starts every receive at once.
    for (int walker = 0; walker < 2; ++walker)
      quorvex::runtime::spawn_routine_on(context, &walker_seven, peer_targets(peer), counters, channel,
                                         quorvex::cli::ClientMode::Safe, all_started);
    context.run_for(100ms);  // start-up and the first walks allocate
    const std::uint64_t allocations_before = quorvex::test::thread_allocations();
    const std::uint64_t sent_before = counters->pkts_sent.load();
    context.run_for(200ms);
    const std::uint64_t allocations = quorvex::test::thread_allocations() - allocations_before;
    const std::uint64_t sent = counters->pkts_sent.load() - sent_before;
    EXPECT_GT(sent, 100u) << "all started: " << all_started;
    EXPECT_EQ(allocations, 0u) << "over " << sent << " tracers, all started: " << all_started;
  }
  quorvex::log::max_level.store(shown);
}

TEST(Walker, AnEmptyTargetListReportsAtOnceAndDoesNotSpin) {
  auto empty = qc::build_target_list(asio::ip::make_address("127.0.0.1"), 6001, 6000);
  const auto run = run_walker_for(empty, quorvex::cli::ClientMode::Sequential, 1000ms);
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_LT(std::get<qc::FirstWalk>(run.reports[0]).duration_ns, 100'000'000u);
  EXPECT_LT(run.cpu_seconds, 0.2);
  EXPECT_EQ(run.counters->pkts_sent.load(), 0u);
}

}  // namespace
