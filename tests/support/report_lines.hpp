// What reading the JSON report lines ("--output_mode json") of a running
// quorvex process takes, whatever a test then keeps of them: one line at a
// time, a bounded loop of such reads, and the counters of a report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace quorvex::test {

using ReportCounters = std::map<std::string, std::uint64_t, std::less<>>;

// Reads one line of the process's standard output and hands it to `take`
// with its JSON (discarded when the line is not JSON); "WE HAVE NO COUNTERS"
// is read but not handed on. False on timeout or end of output.
bool read_report_line(Process& process, std::chrono::milliseconds timeout,
                      const std::function<void(const std::string& line, const nlohmann::json& json)>& take);

// Calls `read_one` with the time left until `done` holds (checked before
// every read) or `timeout` passes, or `read_one` returns false; returns
// whether `done` held at the end.
bool read_until(const std::function<bool()>& done, const std::function<bool(std::chrono::milliseconds)>& read_one,
                std::chrono::milliseconds timeout);

// Adds each counter of a report (its unsigned number fields) into `into`.
void add_counters(const nlohmann::json& report, ReportCounters& into);

}  // namespace quorvex::test
