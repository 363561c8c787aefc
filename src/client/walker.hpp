// The walker: one task, one socket, one tracer at a time to every address of
// the target list, each answer awaited until a deadline fixed when it is sent
// (reply_wait.hpp).
#pragma once

#include <memory>
#include <string>

#include "client/reply_wait.hpp"
#include "client/walk_plan.hpp"
#include "runtime/net.hpp"
#include "runtime/routine.hpp"

namespace quorvex::quorvex_client {

// The walker task body: walks the target list for ever, one tracer per port,
// from a socket of the list's address family, and reports its first walk
// (Safe mode: every walk up to the first clean one). A tracer that could not
// be sent holds the walker for one reply timeout, as a lost one does.
runtime::Routine run_walker(runtime::TaskId walker_id, std::shared_ptr<const WalkPlan> plan,
                            std::shared_ptr<WalkerData> counters);

// The socket's debug text, as the log shows it:
// UdpSocket { io: PollEvented { io: Some(UdpSocket { addr: 0.0.0.0:40214, fd: 10 }) } }
std::string socket_debug(runtime::UdpSocket& socket);

}  // namespace quorvex::quorvex_client
