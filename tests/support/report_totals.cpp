/*
 * Reads report lines through read_report_line and counts each JSON object as one report. The
 * object's unsigned fields are summed per counter name; any other line handed on is kept in
 * other_lines_.
 */
#include "support/report_totals.hpp"

#include "support/report_lines.hpp"

namespace quorvex::test {

bool ReportTotals::read_one(Process& process, Duration timeout) {
  return read_report_line(process, timeout, [this](const std::string& line, const nlohmann::json& report) {
    if (!report.is_object()) {
      other_lines_.push_back(line);
      return;
    }
    ++reports_;
    add_counters(report, sums_);
  });
}

bool ReportTotals::read_until(Process& process, const std::function<bool(const ReportTotals&)>& done,
                              Duration timeout) {
  return test::read_until([&] { return done(*this); }, [&](Duration left) { return read_one(process, left); },
                          timeout);
}

bool ReportTotals::read_reports(Process& process, int count, Duration timeout) {
  // The target counts from the reports already read: with 3 read and count 2, reading stops once
  // reports_ reaches 5.
  const int wanted = reports_ + count;
  return read_until(process, [wanted](const ReportTotals& totals) { return totals.reports_ >= wanted; }, timeout);
}

std::uint64_t ReportTotals::operator[](std::string_view counter) const {
  auto found = sums_.find(counter);
  return found == sums_.end() ? 0 : found->second;
}

std::string ReportTotals::describe() const {
  std::string text;
  for (const auto& [name, sum] : sums_) text += name + "=" + std::to_string(sum) + " ";
  // Each sum is followed by a space, so two counters give "a=1 b=2 (4 reports)".
  return text + "(" + std::to_string(reports_) + " reports)";
}

}  // namespace quorvex::test
