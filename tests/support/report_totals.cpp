#include "support/report_totals.hpp"

#include <nlohmann/json.hpp>

namespace quorvex::test {
namespace {
using Clock = std::chrono::steady_clock;
constexpr std::string_view no_counters = "WE HAVE NO COUNTERS";
}  // namespace

bool ReportTotals::read_one(Process& process, Duration timeout) {
  auto line = process.next_line(Stream::Stdout, timeout);
  if (!line) return false;
  if (*line == no_counters) return true;
  const auto report = nlohmann::json::parse(*line, nullptr, false);
  if (!report.is_object()) {
    other_lines_.push_back(*line);
    return true;
  }
  ++reports_;
  for (const auto& [name, value] : report.items()) {
    if (value.is_number_unsigned()) sums_[name] += value.get<std::uint64_t>();
  }
  return true;
}

bool ReportTotals::read_until(Process& process, const std::function<bool(const ReportTotals&)>& done,
                              Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done(*this)) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0 || !read_one(process, left)) return done(*this);
  }
  return true;
}

bool ReportTotals::read_reports(Process& process, int count, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  const int wanted = reports_ + count;
  while (reports_ < wanted) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0 || !read_one(process, left)) return false;
  }
  return true;
}

std::uint64_t ReportTotals::operator[](std::string_view counter) const {
  auto found = sums_.find(counter);
  return found == sums_.end() ? 0 : found->second;
}

std::string ReportTotals::describe() const {
  std::string text;
  for (const auto& [name, sum] : sums_) text += name + "=" + std::to_string(sum) + " ";
  return text + "(" + std::to_string(reports_) + " reports)";
}

}  // namespace quorvex::test
