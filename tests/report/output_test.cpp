// The report printers: text lines with the local time, JSON lines with the
// UTC timestamp, each written whole to standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/output.hpp"
#include "runtime/runtime.hpp"
#include "support/capture.hpp"

namespace quorvex::output {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 4 March 2025, 10:15:30 UTC, plus `fraction`.
Timestamp at(nanoseconds fraction = 0ns) { return sys_days{2025y / March / 4} + 10h + 15min + 30s + fraction; }

// The flush sends any text stdio already holds to the real standard output first, so only what
// `print` writes lands in this capture.
std::string printed(const std::function<void()>& print) {
  std::fflush(stdout);
  test::CaptureFd out(STDOUT_FILENO);
  print();
  return out.text();
}

class Printers : public ::testing::Test {
 protected:
  // Runs once for the suite. Setting TZ to UTC and calling tzset makes local time equal UTC, so
  // the text lines below show 10:15:30 for `at()`.
  static void SetUpTestSuite() {
    runtime::prepare_process();
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Milliseconds are cut, not rounded: 999999999 ns shows as .999. pkts_lost appears only when it is
// nonzero or the line is verbose. UINT64_MAX prints in full.
TEST_F(Printers, WalkerLines) {
  struct Case {
    WalkerStats stats;
    bool verbose;
    std::string expected;
  } cases[] = {
      {{at(123456789ns), 120, 120, 0}, false, "10:15:30.123 pkts_sent: 120 pkts_rcvd: 120\n"},
      {{at(123456789ns), 120, 118, 2}, false, "10:15:30.123 pkts_sent: 120 pkts_rcvd: 118 pkts_lost: 2\n"},
      {{at(123456789ns), 120, 120, 0}, true, "10:15:30.123 pkts_sent: 120 pkts_rcvd: 120 pkts_lost: 0\n"},
      {{at(999999999ns), 0, 0, 0}, false, "10:15:30.999 pkts_sent: 0 pkts_rcvd: 0\n"},
      {{sys_days{2025y / March / 4} + 0ns, UINT64_MAX, 1, UINT64_MAX}, false,
       "00:00:00.000 pkts_sent: 18446744073709551615 pkts_rcvd: 1 pkts_lost: 18446744073709551615\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed([&] { print_walker(c.stats, c.verbose); }), c.expected);
}

// Fields in order: timestamp, rcvd, sent, invalid_key, decode_error, recv_error, send_error, then
// the three icmp counters. The parenthesised group lists only its nonzero counters unless the line
// is verbose. Verbose lines show every counter, in a fixed order that differs from the field
// order.
TEST_F(Printers, BouncerLines) {
  const Timestamp t = at(42000000ns);
  struct Case {
    BouncerStats stats;
    bool verbose;
    std::string expected;
  } cases[] = {
      {{t, 50, 50, 0, 0, 0, 0, 0, 0, 0}, false, "10:15:30.042 pkts_rcvd: 50 pkts_sent: 50\n"},
      {{t, 50, 50, 0, 0, 3, 0, 0, 0, 0}, false, "10:15:30.042 pkts_rcvd: 50 pkts_sent: 50 ( recv_error: 3 )\n"},
      {{t, 9, 8, 0, 0, 0, 0, 0, 4, 0}, false,
       "10:15:30.042 pkts_rcvd: 9 pkts_sent: 8 ( icmp_host_unreachable: 4 )\n"},
      {{t, 9, 8, 0, 0, 0, 0, 2, 0, 0}, false, "10:15:30.042 pkts_rcvd: 9 pkts_sent: 8 ( icmp_port_unreachable: 2 )\n"},
      {{t, 9, 8, 0, 0, 0, 0, 0, 0, 6}, false,
       "10:15:30.042 pkts_rcvd: 9 pkts_sent: 8 ( icmp_network_unreachable: 6 )\n"},
      {{t, 9, 8, 2, 3, 0, 1, 0, 0, 0}, false,
       "10:15:30.042 pkts_rcvd: 9 pkts_sent: 8 send_error: 1 invalid_key: 2 decode_error: 3\n"},
      {{t, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false,
       "10:15:30.042 pkts_rcvd: 1 pkts_sent: 2 send_error: 6 invalid_key: 3 decode_error: 4 ( icmp_port_unreachable: "
       "7 icmp_host_unreachable: 8 icmp_network_unreachable: 9 recv_error: 5 )\n"},
      {{t, 50, 50, 1, 0, 0, 0, 2, 0, 0}, true,
       "10:15:30.042 pkts_rcvd: 50 pkts_sent: 50 send_error: 0 invalid_key: 1 decode_error: 0 ( icmp_port_unreachable: "
       "2 icmp_host_unreachable: 0 icmp_network_unreachable: 0 recv_error: 0 )\n"},
      {{t, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true,
       "10:15:30.042 pkts_rcvd: 0 pkts_sent: 0 send_error: 0 invalid_key: 0 decode_error: 0 ( icmp_port_unreachable: "
       "0 icmp_host_unreachable: 0 icmp_network_unreachable: 0 recv_error: 0 )\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed([&] { print_bouncer(c.stats, c.verbose); }), c.expected);
}

// The JSON timestamp is UTC with a trailing Z. It has no fraction for a whole second, and 500 ms
// keeps three digits as .500. Keys follow the field order.
TEST_F(Printers, JsonLines) {
  EXPECT_EQ(printed([] { print_walker_json({at(500ms), 120, 118, 2}); }),
            R"({"timestamp":"2025-03-04T10:15:30.500Z","pkts_sent":120,"pkts_rcvd":118,"pkts_lost":2})"
            "\n");
  EXPECT_EQ(printed([] { print_bouncer_json({at(), 1, 2, 3, 4, 5, 6, 7, 8, 9}); }),
            R"({"timestamp":"2025-03-04T10:15:30Z","pkts_rcvd":1,"pkts_sent":2,"invalid_key":3,"decode_error":4,)"
            R"("recv_error":5,"send_error":6,"icmp_port_unreachable":7,"icmp_host_unreachable":8,)"
            R"("icmp_network_unreachable":9})"
            "\n");
}

TEST_F(Printers, TimeTextIsLocalTime) {
  // A POSIX zone written as "EET-2" is two hours ahead of UTC. So 10:15:30.007 UTC is expected as
  // 12:15:30.007.
  setenv("TZ", "EET-2", 1);  // two hours east of UTC, no daylight saving
  tzset();
  const std::string line = printed([] { print_walker({at(7ms), 1, 1, 0}, false); });
  // UTC is restored before the expectation, so later tests see UTC whatever this one's result.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(line, "12:15:30.007 pkts_sent: 1 pkts_rcvd: 1\n");
}

TEST_F(Printers, RecordWithoutTimestampShowsTheCurrentTime) {
  const auto time_of_day = [](system_clock::time_point t) {
    const auto since_midnight = floor<milliseconds>(t - floor<days>(t));
    // The milliseconds come from the duration's precision, giving the same 12-character form the
    // printer uses.
    return fmt::format("{:%H:%M:%S}", since_midnight);  // "10:15:30.123"
  };
  const auto before = system_clock::now();
  const std::string line = printed([] { print_bouncer({std::nullopt, 3, 3, 0, 0, 0, 0, 0, 0, 0}, false); });
  const auto after = system_clock::now();
  ASSERT_THAT(line, ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} pkts_rcvd: 3 pkts_sent: 3\n"));
  const std::string shown = line.substr(0, 12);
  // Fixed-width HH:MM:SS.mmm strings sort as times do. The bounds are checked only when midnight
  // did not pass between `before` and `after`, where the wrap would invert them.
  if (time_of_day(before) <= time_of_day(after)) {  // not across midnight
    EXPECT_GE(shown, time_of_day(before));
    EXPECT_LE(shown, time_of_day(after));
  }
}

TEST_F(Printers, FailedWriteEndsTheTaskNamingTheSystemError) {
  const std::function<void()> printers[] = {
      [] { print_walker({at(), 1, 1, 0}, false); },
      [] { print_bouncer({at(), 1, 1, 0, 0, 0, 0, 0, 0, 0}, true); },
      [] { print_walker_json({at(), 1, 1, 0}); },
      [] { print_bouncer_json({at(), 1, 1, 0, 0, 0, 0, 0, 0, 0}); },
  };
  // Each printer writes into a pipe whose read end is already closed. The write fails with EPIPE,
  // and the printer must report it as a runtime::Panic carrying the system error.
  for (const auto& print : printers) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    // Flushing before the redirect keeps earlier buffered output out of the broken pipe.
    std::fflush(stdout);
    // The duplicate keeps the real standard output, which is put back after each printer.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    // If no Panic is thrown, `message` stays empty and the expectation below fails.
    std::string message;
    try {
      print();
    } catch (const runtime::Panic& panic) {
      message = panic.message();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    EXPECT_EQ(message, "failed printing to stdout: Broken pipe (os error 32)");
  }
}

// ---------------------------------------------------------------- JSON form

// The hand-written JSON is exactly what a JSON library writes back for it:
// compact, keys in order, numbers plain.
void expect_compact_json(const std::string& text) {
  // ordered_json keeps keys in the order parsed, and dump() without indent writes no spaces. So
  // equality shows the text has no whitespace, reordered keys or reformatted numbers.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);
}

TEST(JsonForm, RecordShapes) {
  struct Case {
    std::string json;
    std::string expected;
  } cases[] = {
      {to_json(WalkerStats{at(), 1, 2, 3}),
       R"({"timestamp":"2025-03-04T10:15:30Z","pkts_sent":1,"pkts_rcvd":2,"pkts_lost":3})"},
      {to_json(WalkerStats{std::nullopt, 0, UINT64_MAX, 10}),
       R"({"pkts_sent":0,"pkts_rcvd":18446744073709551615,"pkts_lost":10})"},
      {to_json(BouncerStats{at(), 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       R"({"timestamp":"2025-03-04T10:15:30Z","pkts_rcvd":1,"pkts_sent":2,"invalid_key":3,"decode_error":4,)"
       R"("recv_error":5,"send_error":6,"icmp_port_unreachable":7,"icmp_host_unreachable":8,)"
       R"("icmp_network_unreachable":9})"},
      {to_json(BouncerStats{std::nullopt, 10, 0, 0, 0, 0, 0, 0, 0, 1}),
       R"({"pkts_rcvd":10,"pkts_sent":0,"invalid_key":0,"decode_error":0,"recv_error":0,"send_error":0,)"
       R"("icmp_port_unreachable":0,"icmp_host_unreachable":0,"icmp_network_unreachable":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.json, c.expected);
    expect_compact_json(c.json);
  }
}

// The fraction has 3, 6 or 9 digits, the fewest that hold it exactly. 5 ms gives .005, 120 µs
// gives .000120 because 3 digits would lose it, and 5 ns gives .000000005. A zero fraction prints
// none.
TEST(JsonForm, TimestampFractionIsTheShortestExactOfThreeSixOrNineDigits) {
  struct Case {
    Timestamp time;
    std::string text;
  } cases[] = {
      {sys_days{2025y / January / 1} + 0ns, "2025-01-01T00:00:00Z"},
      {at(5ms), "2025-03-04T10:15:30.005Z"},
      {at(5us), "2025-03-04T10:15:30.000005Z"},
      {at(5ns), "2025-03-04T10:15:30.000000005Z"},
      {at(500ms), "2025-03-04T10:15:30.500Z"},
      {at(123456789ns), "2025-03-04T10:15:30.123456789Z"},
      {at(120us), "2025-03-04T10:15:30.000120Z"},
      {sys_days{1970y / January / 1} + 0ns, "1970-01-01T00:00:00Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999999ns, "2024-02-29T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    const std::string json = to_json(WalkerStats{c.time, 0, 0, 0});
    // The doubled braces are fmt's escape for literal { and }. Only the timestamp text varies
    // between cases.
    EXPECT_EQ(json, fmt::format(R"({{"timestamp":"{}","pkts_sent":0,"pkts_rcvd":0,"pkts_lost":0}})", c.text));
    expect_compact_json(json);
  }
}

}  // namespace
}  // namespace quorvex::output
