#include "report/output.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "log/format.hpp"
#include "log/log.hpp"
#include "runtime/net.hpp"
#include "runtime/runtime.hpp"

namespace quorvex::output {
namespace {

using Buffer = fmt::memory_buffer;
using log::append_padded;
using report::for_each_counter;

constexpr std::uint64_t nanos_per_second = 1'000'000'000;
constexpr std::uint64_t nanos_per_milli = 1'000'000;
constexpr std::uint64_t nanos_per_micro = 1'000;

void append(Buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

void append_u64(Buffer& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

std::string_view view(const Buffer& buffer) { return {buffer.data(), buffer.size()}; }

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// RFC 3339 in UTC: a fraction of 3, 6 or 9 digits, the shortest of these
// that is exact, and none for whole seconds. A 64-bit count of nanoseconds
// spans the years 1677 to 2262, so the year always has four digits.
void append_rfc3339(Buffer& out, Timestamp time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const auto since_midnight = static_cast<std::uint64_t>((time - day).count());
  const std::uint64_t second_of_day = since_midnight / nanos_per_second;
  const std::uint64_t nanos = since_midnight % nanos_per_second;

  append_padded(out, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_padded(out, second_of_day / 3600, 2);
  out.push_back(':');
  append_padded(out, second_of_day / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, second_of_day % 60, 2);
  if (nanos != 0) {
    out.push_back('.');
    if (nanos % nanos_per_milli == 0) {
      append_padded(out, nanos / nanos_per_milli, 3);
    } else if (nanos % nanos_per_micro == 0) {
      append_padded(out, nanos / nanos_per_micro, 6);
    } else {
      append_padded(out, nanos, 9);
    }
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
  append_padded(out, static_cast<unsigned>(local.tm_hour), 2);
  out.push_back(':');
  append_padded(out, static_cast<unsigned>(local.tm_min), 2);
  out.push_back(':');
  append_padded(out, static_cast<unsigned>(local.tm_sec), 2);
  out.push_back('.');
  append_padded(out, static_cast<std::uint64_t>((time - second).count()) / nanos_per_milli, 3);
}

// " name: value": one counter of a text line, named as its record's counter
// list names it.
template <typename Stats>
void append_counter(Buffer& out, const Stats& stats, const std::uint64_t& counter) {
  for_each_counter(
      [&](std::string_view name, const std::uint64_t& listed) {
        if (&listed != &counter) return;
        out.push_back(' ');
        append(out, name);
        append(out, ": ");
        append_u64(out, counter);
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
  for_each_counter(
      [&](std::string_view name, std::uint64_t value) {
        out.push_back('"');
        append(out, name);
        append(out, R"(":)");
        append_u64(out, value);
        out.push_back(',');
      },
      stats);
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
  append_local_time(line, stats.timestamp ? *stats.timestamp : now());
  append_counter(line, stats, stats.pkts_sent);
  append_counter(line, stats, stats.pkts_rcvd);
  if (verbose || stats.pkts_lost != 0) append_counter(line, stats, stats.pkts_lost);
  line.push_back('\n');
  write_line(view(line));
}

void print_bouncer(const BouncerStats& stats, bool verbose) {
  Buffer line;
  append_local_time(line, stats.timestamp ? *stats.timestamp : now());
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
  if (verbose || stats.icmp_port_unreachable != 0 || stats.icmp_host_unreachable != 0 ||
      stats.icmp_network_unreachable != 0 || stats.recv_error != 0) {
    append(line, " (");
    append_unless_zero(stats.icmp_port_unreachable);
    append_unless_zero(stats.icmp_host_unreachable);
    append_unless_zero(stats.icmp_network_unreachable);
    append_unless_zero(stats.recv_error);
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
