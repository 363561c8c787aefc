#include "report/output.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/net.hpp"
#include "runtime/runtime.hpp"
#include "runtime/streams.hpp"

namespace quorvex::output {
namespace {

using Buffer = fmt::memory_buffer;
using report::for_each_counter;

constexpr std::int64_t nanos_per_milli = 1'000'000;

template <typename... Args>
void append(Buffer& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(fmt::appender(out), format, std::forward<Args>(args)...);
}

std::string_view view(const Buffer& buffer) { return {buffer.data(), buffer.size()}; }

// RFC 3339 in UTC: a fraction of 3, 6 or 9 digits, the shortest of these
// that is exact, and none for whole seconds. A 64-bit count of nanoseconds
// spans the years 1677 to 2262, so the year always has four digits.
void append_rfc3339(Buffer& out, Timestamp time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  append(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
         static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (std::int64_t fraction = clock.subseconds().count(); fraction != 0) {
    int digits = 9;
    for (; fraction % 1000 == 0; digits -= 3) fraction /= 1000;
    append(out, ".{:0{}}", fraction, digits);
  }
  out.push_back('Z');
}

// "09:07:05.042": the local time in the process's time zone, milliseconds
// truncated.
void append_local_time(Buffer& out, Timestamp time) {
  const auto second = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t seconds_since_epoch = second.time_since_epoch().count();
  std::tm local{};
  if (localtime_r(&seconds_since_epoch, &local) == nullptr) gmtime_r(&seconds_since_epoch, &local);
  append(out, "{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
         (time - second).count() / nanos_per_milli);
}

// " name: value": one counter of a text line, named as its record's counter
// list names it.
template <typename Stats>
void append_counter(Buffer& out, const Stats& stats, const std::uint64_t& counter) {
  for_each_counter(
      [&](std::string_view name, const std::uint64_t& listed) {
        if (&listed == &counter) append(out, " {}: {}", name, counter);
      },
      stats);
}

template <typename Stats>
void append_json(Buffer& out, const Stats& stats) {
  out.push_back('{');
  if (stats.timestamp) {
    append(out, R"("timestamp":")");
    append_rfc3339(out, *stats.timestamp);
    append(out, R"(",)");
  }
  for_each_counter([&](std::string_view name, std::uint64_t value) { append(out, R"("{}":{},)", name, value); }, stats);
  out[out.size() - 1] = '}';  // in place of the comma after the last counter
}

template <typename Stats>
std::string json_text(const Stats& stats) {
  Buffer out;
  append_json(out, stats);
  return fmt::to_string(out);
}

// Builds the JSON object in memory and writes it with its line feed in one
// piece. The object is built from plain numbers and a timestamp, so building
// it can fail only if memory runs out; that is reported like any other
// serialisation failure, with the text both printers share.
template <typename Stats>
void print_json_line(const Stats& stats) {
  Buffer line;
  try {
    append_json(line, stats);
    line.push_back('\n');
  } catch (const std::exception& error) {
    LOG_ERROR(log::target::output, "bouncer output serialization error: {}", error.what());
    return;
  }
  write_line(view(line));
}

}  // namespace

void write_line(std::string_view text) {
  if (const std::error_code error = runtime::write_stdout(text))
    runtime::panic(fmt::format("failed printing to stdout: {}", runtime::IoError::os(error.value()).text()));
}

void print_walker(const WalkerStats& stats, bool verbose) {
  Buffer line;
  append_local_time(line, stats.timestamp ? *stats.timestamp : report::utc_now());
  append_counter(line, stats, stats.pkts_sent);
  append_counter(line, stats, stats.pkts_rcvd);
  if (verbose || stats.pkts_lost != 0) append_counter(line, stats, stats.pkts_lost);
  line.push_back('\n');
  write_line(view(line));
}

void print_bouncer(const BouncerStats& stats, bool verbose) {
  Buffer line;
  append_local_time(line, stats.timestamp ? *stats.timestamp : report::utc_now());
  const auto append_unless_zero = [&](const std::uint64_t& counter) {
    if (verbose || counter != 0) append_counter(line, stats, counter);
  };
  append_counter(line, stats, stats.pkts_rcvd);
  append_counter(line, stats, stats.pkts_sent);
  append_unless_zero(stats.send_error);
  append_unless_zero(stats.invalid_key);
  append_unless_zero(stats.decode_error);
  // The unreachable counters and the receive errors go in parentheses, which
  // are left out when all four are zero (unless verbose).
  const std::uint64_t* const in_parentheses[] = {&stats.icmp_port_unreachable, &stats.icmp_host_unreachable,
                                                 &stats.icmp_network_unreachable, &stats.recv_error};
  if (verbose || std::ranges::any_of(in_parentheses, [](const std::uint64_t* counter) { return *counter != 0; })) {
    append(line, " (");
    for (const std::uint64_t* counter : in_parentheses) append_unless_zero(*counter);
    append(line, " )");
  }
  line.push_back('\n');
  write_line(view(line));
}

void print_walker_json(const WalkerStats& stats) { print_json_line(stats); }
void print_bouncer_json(const BouncerStats& stats) { print_json_line(stats); }

std::string to_json(const WalkerStats& stats) { return json_text(stats); }
std::string to_json(const BouncerStats& stats) { return json_text(stats); }

}  // namespace quorvex::output
