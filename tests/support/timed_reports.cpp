/*
 * Keeps each JSON report that has a parseable UTC "timestamp" as a TimedReport holding that time
 * and its unsigned counters, so tests can sum counters over time windows. Lines arrive through
 * read_report_line, and lines without such a timestamp land in other_lines_. read_for reads for a
 * fixed span and read_until reads until a condition holds; total, sum and describe work only on
 * what was kept.
 */
#include "support/timed_reports.hpp"

#include <time.h>

#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "support/report_lines.hpp"

namespace quorvex::test {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::uint64_t TimedReport::operator[](std::string_view counter) const {
  const auto found = counters.find(counter);
  return found == counters.end() ? 0 : found->second;
}

std::optional<SystemTime> parse_utc_timestamp(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  const std::string copy(text);
  // The fixed part YYYY-MM-DDTHH:MM:SS is 19 characters; %n reports how many were consumed, so a
  // field written with fewer digits is rejected.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                  &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  std::string_view rest = text.substr(19);
  std::int64_t nanos = 0;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Only the first nine fraction digits count, dropping finer ones; ".25" gives 25, which the
      // loop below scales to 250000000 ns.
      if (digits++ < 9) nanos = nanos * 10 + (rest.front() - '0');
      rest.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // Only a trailing "Z" is accepted, so a text with a numeric offset such as "+01:00" gives
  // nullopt.
  if (rest != "Z") return std::nullopt;
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  const time_t seconds = ::timegm(&parts);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                      std::chrono::nanoseconds(nanos)));
}

bool TimedReports::read_one(Process& process, Duration timeout) {
  return read_report_line(process, timeout, [this](const std::string& line, const nlohmann::json& json) {
    const auto at = json.is_object() && json.contains("timestamp") && json["timestamp"].is_string()
                        ? parse_utc_timestamp(json["timestamp"].get<std::string>())
                        : std::nullopt;
    if (!at) {
      other_lines_.push_back(line);
      return;
    }
    TimedReport report{*at, {}};
    add_counters(json, report.counters);
    reports_.push_back(std::move(report));
  });
}

void TimedReports::read_for(Process& process, Duration duration) {
  const auto deadline = Clock::now() + duration;
  while (true) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // A failed read is a timeout or the end of output; if running() then finds the child has
    // ended, nothing more can arrive and the loop stops early.
    if (!read_one(process, left)) {
      process.poll_output();
      if (!process.running()) return;
    }
  }
}

bool TimedReports::read_until(Process& process, const std::function<bool(const TimedReports&)>& done,
                              Duration timeout) {
  return test::read_until([&] { return done(*this); }, [&](Duration left) { return read_one(process, left); },
                          timeout);
}

std::uint64_t TimedReports::total(std::string_view counter) const {
  std::uint64_t sum = 0;
  for (const auto& report : reports_) sum += report[counter];
  return sum;
}

std::uint64_t TimedReports::sum(std::string_view counter, SystemTime from, SystemTime to) const {
  std::uint64_t sum = 0;
  for (const auto& report : reports_) {
    // The window is half-open: a report exactly at `from` is left out and one at `to` is counted,
    // so adjacent windows never count a report twice.
    if (report.at > from && report.at <= to) sum += report[counter];
  }
  return sum;
}

std::string TimedReports::describe() const {
  std::string text;
  for (const auto& report : reports_) {
    // Each report gives one line: its time of day, then its counters as name=value.
    text += fmt::format("{:%H:%M:%S}", std::chrono::floor<std::chrono::milliseconds>(report.at));
    for (const auto& [name, value] : report.counters) text += fmt::format(" {}={}", name, value);
    text += '\n';
  }
  return text;
}

}  // namespace quorvex::test
