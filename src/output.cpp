/*
 * Turns walker and bouncer report records into single lines on standard output, either as text led
 * by the local time or as compact JSON. Both forms build the whole line in a memory buffer with
 * small append helpers, then hand it to write_line, which panics when standard output reports an
 * error. JSON objects begin with open_json, which writes a UTC timestamp only when the record
 * carries one. Text lines use the current clock instead, and leave out zero counters unless
 * verbose.
 */
#include "output.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <system_error>

#include "log.hpp"
#include "runtime.hpp"
#include "runtime_net.hpp"

namespace quorvex::output {
namespace {

using Buffer = fmt::memory_buffer;
using std::chrono::nanoseconds;

// These divisors pick the fraction width in append_rfc3339 and turn nanoseconds into milliseconds
// in append_local_time.
constexpr std::int64_t nanos_per_milli = 1'000'000;
constexpr std::int64_t nanos_per_micro = 1'000;

void append(Buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

void append_u64(Buffer& out, std::uint64_t value) {
  // Twenty characters hold the largest uint64, 18446744073709551615, so to_chars always fits.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// `value` in decimal, zero-padded on the left to `width` digits.
void append_padded(Buffer& out, std::uint64_t value, int width) {
  // Digits are filled from the right, so 42 at width 3 gives "042"; width must not exceed the
  // 20-character array.
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, digits + width);
}

// " label: value": one counter of a text line.
void append_counter(Buffer& out, std::string_view label, std::uint64_t value) {
  // Each label carries its own leading separator, so counters are simply concatenated.
  append(out, label);
  append_u64(out, value);
}

// The start of a JSON report: "{" and, when the report is stamped, its
// "timestamp" field.
void open_json(Buffer& out, const std::optional<Timestamp>& timestamp) {
  out.push_back('{');
  if (timestamp) {
    append(out, R"("timestamp":")");
    append_rfc3339(out, *timestamp);
    // The trailing comma lets the first counter label start without one, whether or not a
    // timestamp was written.
    append(out, R"(",)");
  }
}

// Truncates the system clock to nanoseconds, the resolution of record timestamps.
Timestamp now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string_view view(const Buffer& buffer) { return {buffer.data(), buffer.size()}; }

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
  // The write sits outside the try block, so a write failure panics rather than being logged as a
  // serialisation error.
  write_line(view(line));
}

}  // namespace

void write_line(std::string_view text) {
  // The error code counts as set only when nonzero; its value is read as an OS error number for
  // the panic text.
  if (const std::error_code error = runtime::write_stdout(text))
    runtime::panic(fmt::format("failed printing to stdout: {}", runtime::IoError::os(error.value()).text()));
}

void append_rfc3339(Buffer& out, Timestamp time) {
  using namespace std::chrono;
  // A 64-bit count of nanoseconds spans the years 1677 to 2262, so the year
  // always has four digits.
  const sys_days day = floor<days>(time);
  // floor rather than a cast keeps time minus day non-negative for instants before 1970: one
  // nanosecond before the epoch gives 1969-12-31 and since_midnight 86399999999999, printed as
  // 23:59:59.999999999.
  const year_month_day date{day};
  const std::int64_t since_midnight = (time - day).count();
  const std::int64_t second_of_day = since_midnight / 1'000'000'000;
  const std::int64_t nanos = since_midnight % 1'000'000'000;

  // Years in that span are positive, so the conversion through int to unsigned keeps them
  // unchanged.
  append_padded(out, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  if (nanos != 0) {
    out.push_back('.');
    // For example, 500000000 ns prints ".500", 1500000 ns prints ".001500", and 123 ns prints
    // ".000000123".
    if (nanos % nanos_per_milli == 0) {
      append_padded(out, static_cast<std::uint64_t>(nanos / nanos_per_milli), 3);
    } else if (nanos % nanos_per_micro == 0) {
      append_padded(out, static_cast<std::uint64_t>(nanos / nanos_per_micro), 6);
    } else {
      append_padded(out, static_cast<std::uint64_t>(nanos), 9);
    }
  }
  out.push_back('Z');
}

void append_local_time(Buffer& out, Timestamp time) {
  const auto second = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t seconds_since_epoch = second.time_since_epoch().count();
  std::tm local{};
  // If the local conversion fails, the line still gets a time, taken from UTC.
  if (localtime_r(&seconds_since_epoch, &local) == nullptr) gmtime_r(&seconds_since_epoch, &local);
  append_padded(out, static_cast<unsigned>(local.tm_hour), 2);
  out.push_back(':');
  append_padded(out, static_cast<unsigned>(local.tm_min), 2);
  out.push_back(':');
  append_padded(out, static_cast<unsigned>(local.tm_sec), 2);
  out.push_back('.');
  // Milliseconds are truncated, so 42999999 ns past the second prints "042".
  append_padded(out, static_cast<std::uint64_t>((time - second).count() / nanos_per_milli), 3);
}

void append_json(Buffer& out, const WalkerStats& stats) {
  open_json(out, stats.timestamp);
  // This label has no comma because open_json has just written either the brace or a comma.
  append_counter(out, R"("pkts_sent":)", stats.pkts_sent);
  append_counter(out, R"(,"pkts_rcvd":)", stats.pkts_rcvd);
  append_counter(out, R"(,"pkts_lost":)", stats.pkts_lost);
  out.push_back('}');
}

void append_json(Buffer& out, const BouncerStats& stats) {
  open_json(out, stats.timestamp);
  append_counter(out, R"("pkts_rcvd":)", stats.pkts_rcvd);
  append_counter(out, R"(,"pkts_sent":)", stats.pkts_sent);
  append_counter(out, R"(,"invalid_key":)", stats.invalid_key);
  append_counter(out, R"(,"decode_error":)", stats.decode_error);
  append_counter(out, R"(,"recv_error":)", stats.recv_error);
  append_counter(out, R"(,"send_error":)", stats.send_error);
  append_counter(out, R"(,"icmp_port_unreachable":)", stats.icmp_port_unreachable);
  append_counter(out, R"(,"icmp_host_unreachable":)", stats.icmp_host_unreachable);
  append_counter(out, R"(,"icmp_network_unreachable":)", stats.icmp_network_unreachable);
  out.push_back('}');
}

// Unlike print_json_line, any exception from building the buffer reaches the caller.
std::string to_json(const WalkerStats& stats) {
  Buffer out;
  append_json(out, stats);
  return fmt::to_string(out);
}

std::string to_json(const BouncerStats& stats) {
  Buffer out;
  append_json(out, stats);
  return fmt::to_string(out);
}

void print_walker(const WalkerStats& stats, bool verbose) {
  Buffer line;
  // Records without a timestamp are stamped with the moment of printing.
  append_local_time(line, stats.timestamp ? *stats.timestamp : now());
  append_counter(line, " pkts_sent: ", stats.pkts_sent);
  append_counter(line, " pkts_rcvd: ", stats.pkts_rcvd);
  // Sent and received counts always appear; lost appears only when nonzero or when verbose.
  if (verbose || stats.pkts_lost != 0) append_counter(line, " pkts_lost: ", stats.pkts_lost);
  line.push_back('\n');
  write_line(view(line));
}

void print_bouncer(const BouncerStats& stats, bool verbose) {
  Buffer line;
  append_local_time(line, stats.timestamp ? *stats.timestamp : now());
  append_counter(line, " pkts_rcvd: ", stats.pkts_rcvd);
  append_counter(line, " pkts_sent: ", stats.pkts_sent);
  // The text order differs from the JSON order: send_error comes before invalid_key here.
  if (verbose || stats.send_error != 0) append_counter(line, " send_error: ", stats.send_error);
  if (verbose || stats.invalid_key != 0) append_counter(line, " invalid_key: ", stats.invalid_key);
  if (verbose || stats.decode_error != 0) append_counter(line, " decode_error: ", stats.decode_error);
  // The unreachable counters and the receive errors go in parentheses, which
  // are left out when all four are zero (unless verbose).
  if (verbose || stats.icmp_port_unreachable != 0 || stats.icmp_host_unreachable != 0 ||
      stats.icmp_network_unreachable != 0 || stats.recv_error != 0) {
    // With only recv_error at 3 and verbose off, this part reads " ( recv_error: 3 )".
    append(line, " (");
    if (verbose || stats.icmp_port_unreachable != 0)
      append_counter(line, " icmp_port_unreachable: ", stats.icmp_port_unreachable);
    if (verbose || stats.icmp_host_unreachable != 0)
      append_counter(line, " icmp_host_unreachable: ", stats.icmp_host_unreachable);
    if (verbose || stats.icmp_network_unreachable != 0)
      append_counter(line, " icmp_network_unreachable: ", stats.icmp_network_unreachable);
    if (verbose || stats.recv_error != 0) append_counter(line, " recv_error: ", stats.recv_error);
    append(line, " )");
  }
  line.push_back('\n');
  write_line(view(line));
}

// Both JSON printers share the template, and overload resolution picks the matching append_json.
void print_walker_json(const WalkerStats& stats) { print_json_line(stats); }

void print_bouncer_json(const BouncerStats& stats) { print_json_line(stats); }

}  // namespace quorvex::output
