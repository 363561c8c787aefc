/*
 * Holds the reading steps the report collectors share: one standard-output line parsed as JSON, a
 * read loop bounded by a deadline, and the summing of a report's counters.
 */
#include "support/report_lines.hpp"

namespace quorvex::test {

bool read_report_line(Process& process, std::chrono::milliseconds timeout,
                      const std::function<void(const std::string& line, const nlohmann::json& json)>& take) {
  auto line = process.next_line(Stream::Stdout, timeout);
  if (!line) return false;
  if (*line == "WE HAVE NO COUNTERS") return true;
  // With exceptions off (the false argument), a line that is not JSON yields a discarded value
  // instead of throwing, so `take` still gets the line.
  take(*line, nlohmann::json::parse(*line, nullptr, false));
  return true;
}

bool read_until(const std::function<bool()>& done, const std::function<bool(std::chrono::milliseconds)>& read_one,
                std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Time running out or a failed read ends the loop; done() is asked once more, since the last
    // read may have met it.
    if (left.count() <= 0 || !read_one(left)) return done();
  }
  return true;
}

void add_counters(const nlohmann::json& report, ReportCounters& into) {
  for (const auto& [name, value] : report.items()) {
    if (value.is_number_unsigned()) into[name] += value.get<std::uint64_t>();
  }
}

}  // namespace quorvex::test
