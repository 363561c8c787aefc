// The JSON report lines ("--output_mode json") of a running quorvex process,
// each kept with its UTC timestamp, so that a test can ask what the program
// counted between two moments (for instance while a fault was in place).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace quorvex::test {

using SystemTime = std::chrono::system_clock::time_point;

struct TimedReport {
  SystemTime at;  // the report's "timestamp"
  std::map<std::string, std::uint64_t, std::less<>> counters;

  std::uint64_t operator[](std::string_view counter) const;
};

// "2026-01-02T03:04:05.123456789Z" (RFC 3339 in UTC, any number of fraction
// digits); nullopt for anything else.
std::optional<SystemTime> parse_utc_timestamp(std::string_view text);

class TimedReports {
 public:
  using Duration = std::chrono::milliseconds;

  // Reads the process's report lines for `duration`.
  void read_for(Process& process, Duration duration);
  // Reads report lines until `done` holds (checked after every report) or
  // `timeout` passes; returns whether it held.
  bool read_until(Process& process, const std::function<bool(const TimedReports&)>& done, Duration timeout);

  const std::vector<TimedReport>& all() const { return reports_; }
  // The sum of a counter over every report read.
  std::uint64_t total(std::string_view counter) const;
  // The sum over the reports stamped in (from, to]; a report stamped at t
  // holds what was counted in the interval before t.
  std::uint64_t sum(std::string_view counter, SystemTime from, SystemTime to) const;
  // Lines that were not JSON reports (nor "WE HAVE NO COUNTERS").
  const std::vector<std::string>& other_lines() const { return other_lines_; }
  // One line per report, "03:04:05.123 pkts_sent=... ...", for failure messages.
  std::string describe() const;

 private:
  bool read_one(Process& process, Duration timeout);

  std::vector<TimedReport> reports_;
  std::vector<std::string> other_lines_;
};

}  // namespace quorvex::test
