// Adds up the JSON report lines ("--output_mode json") that a running quorvex
// process prints on standard output, counter by counter, so a test can
// compare what the program counted with what the test sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace quorvex::test {

class ReportTotals {
 public:
  using Duration = std::chrono::milliseconds;

  // Reads report lines until `done` holds for the sums (checked after every
  // report) or `timeout` passes; returns whether it held.
  bool read_until(Process& process, const std::function<bool(const ReportTotals&)>& done, Duration timeout);
  // Reads `count` more report lines; false if they did not come in time.
  bool read_reports(Process& process, int count, Duration timeout);

  // The sum of a counter over the reports read; 0 when no report had it.
  std::uint64_t operator[](std::string_view counter) const;
  int reports() const { return reports_; }
  // Lines that were neither a JSON report nor "WE HAVE NO COUNTERS".
  const std::vector<std::string>& other_lines() const { return other_lines_; }
  // "pkts_rcvd=5 pkts_sent=3 ...", for failure messages.
  std::string describe() const;

 private:
  // Reads one line; false on timeout or end of output.
  bool read_one(Process& process, Duration timeout);

  std::map<std::string, std::uint64_t, std::less<>> sums_;
  int reports_ = 0;
  std::vector<std::string> other_lines_;
};

}  // namespace quorvex::test
