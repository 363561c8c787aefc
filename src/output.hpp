// The report printers: one report record becomes one line on standard output,
// a text line with the local time or a compact JSON object.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quorvex_client.hpp"
#include "quorvex_server.hpp"

namespace quorvex::output {

using quorvex_client::WalkerStats;
using quorvex_server::BouncerStats;
using Timestamp = quorvex_client::Timestamp;

// Text lines: the local time "%H:%M:%S.%3f" of the record's timestamp (or of
// now when it has none), then the counters; zero counters are left out
// unless `verbose`.
void print_walker(const WalkerStats& stats, bool verbose);
void print_bouncer(const BouncerStats& stats, bool verbose);

// JSON lines: the record's compact JSON object and a line feed.
void print_walker_json(const WalkerStats& stats);
void print_bouncer_json(const BouncerStats& stats);

// The compact JSON object of a record: "timestamp" first when present, then
// the counters in declaration order.
void append_json(fmt::memory_buffer& out, const WalkerStats& stats);
void append_json(fmt::memory_buffer& out, const BouncerStats& stats);
std::string to_json(const WalkerStats& stats);
std::string to_json(const BouncerStats& stats);

// RFC 3339 in UTC ("2025-03-04T10:15:30.500Z"): a fraction of 3, 6 or 9
// digits, the shortest of these that is exact, and none for whole seconds.
void append_rfc3339(fmt::memory_buffer& out, Timestamp time);

// "09:07:05.042": the local time of `time` in the process's time zone,
// milliseconds truncated.
void append_local_time(fmt::memory_buffer& out, Timestamp time);

// Writes `text` to standard output in one piece, or queues it behind the
// lines a slow reader has not taken yet (runtime::write_stdout). A failed
// write, or a failure met by an earlier queued line, ends the calling task as
// an unhandled failure naming the system error.
void write_line(std::string_view text);

}  // namespace quorvex::output
