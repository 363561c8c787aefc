// Standard output and standard error. A reader may stop taking them at any
// moment (a full pipe, a terminal paused with Ctrl-S or hung up with its SSH
// session), and a terminal shows itself writable while any room is left, so
// a write of a few hundred bytes can block. No worker may ever wait on that:
// its other tasks run sockets. So every line of either stream is handed to a
// writer thread of that stream, which owns no socket and alone waits on the
// reader. Lines keep their order within their stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvex::runtime {

// Starts the two writer threads; until then (and when a thread cannot be
// started) a line is written by its caller. Called once, by the main thread,
// before the worker threads start; calling it again does nothing.
void start_stream_writers();

// Queues `text` (one or more whole lines) for standard output. Returns the
// error that a write of an earlier line met, once; the lines queued until
// then are dropped. The few lines written once each (a summary, "Done", the
// help text) are always queued; the aggregator asks stdout_has_room() first.
std::error_code write_stdout(std::string_view text);

// At most this many lines wait for a slow reader of standard output.
inline constexpr std::size_t stdout_queue_lines = 1024;

// Whether another report may be queued without passing stdout_queue_lines.
bool stdout_has_room();

// Queues `text` for standard error, always: the diagnostics, the parser's
// texts and the notices of the log filter, each written once.
void write_stderr(std::string_view text);

// Queues one log line for standard error, or drops it when
// stderr_queue_lines wait already. Once the reader takes lines again, one
// line (made by the notice set below) says how many were dropped, in the
// place where they would have stood.
void write_log_line(std::string_view text);

// At most this many log lines wait for a slow reader of standard error.
inline constexpr std::size_t stderr_queue_lines = 8192;

// Makes the line that says that `dropped` log lines were dropped, in the
// log's own format. Set by the logger; without it nothing is said.
using DropNotice = std::string (*)(std::uint64_t dropped);
void set_drop_notice(DropNotice notice);

// Ends the process with `status`; static destructors do not run. The lines
// still queued are written first, as long as their readers take them: a
// reader that takes nothing for a few tens of milliseconds is given up on, so
// an exit never waits on a stalled reader for longer.
[[noreturn]] void exit_process(int status);

}  // namespace quorvex::runtime
