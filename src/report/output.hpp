// The report printers: one report record becomes one line on standard output,
// a text line with the local time or a compact JSON object.
#pragma once

#include <string>
#include <string_view>

#include "report/counters.hpp"

namespace quorvex::output {

using report::BouncerStats;
using report::Timestamp;
using report::WalkerStats;

// Text lines: the local time "%H:%M:%S.%3f" of the record's timestamp (or of
// now when it has none), then the counters; zero counters are left out
// unless `verbose`.
void print_walker(const WalkerStats& stats, bool verbose);
void print_bouncer(const BouncerStats& stats, bool verbose);

// JSON lines: the record's compact JSON object and a line feed.
void print_walker_json(const WalkerStats& stats);
void print_bouncer_json(const BouncerStats& stats);

// The compact JSON object of a record: "timestamp" first when present, in RFC
// 3339 UTC with the shortest exact fraction of 3, 6 or 9 digits
// ("2025-03-04T10:15:30.500Z"), then the counters in declaration order.
std::string to_json(const WalkerStats& stats);
std::string to_json(const BouncerStats& stats);

// Writes `text` to standard output in one piece, or queues it behind the
// lines a slow reader has not taken yet (runtime::write_stdout). A failed
// write, or a failure met by an earlier queued line, ends the calling task as
// an unhandled failure naming the system error.
void write_line(std::string_view text);

}  // namespace quorvex::output
