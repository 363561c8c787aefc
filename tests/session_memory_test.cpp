// What one session costs in memory, measured as the program makes it: the
// walker's and the bouncer's coroutine frames, and all the heap each side
// holds per session once sessions run steady (the frame, Asio's state for the
// socket and its pending operation, the join state, the counter block, with
// the allocator's overhead). Either side keeps within 1 KiB per session; this
// is where that budget is checked and its numbers shown. Not counted: the
// kernel's socket buffers, and the lists a client or a server keeps of its
// sessions (the target list, the join handles, the counter blocks the reports
// read: about 70 bytes a session), which are made before the sessions start.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/client.hpp"
#include "client/walk_plan.hpp"
#include "client/walker.hpp"
#include "runtime/routine.hpp"
#include "runtime/runtime.hpp"
#include "server/server.hpp"
#include "support/allocations.hpp"
#include "support/udp_peer.hpp"
#include "tracer/tracer.hpp"

namespace {

namespace asio = boost::asio;
namespace qc = quorvex::quorvex_client;
namespace qs = quorvex::quorvex_server;
using quorvex::runtime::JoinHandle;
using quorvex::runtime::Routine;
using udp = asio::ip::udp;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t budget_bytes = 1024;
// Sessions measured together: a session's memory is the heap's growth
// divided by this many, so that the few blocks an allocator keeps aside for
// reuse weigh little.
constexpr unsigned sessions = 100;
constexpr std::uint64_t key = 0x5E55'10F0'0D5E'55ED;
const std::string loopback = "127.0.0.1";

// The bytes of the frame a coroutine function gives its routine: calling the
// function allocates the frame, and only that, before the body starts; the
// unstarted routine is then dropped.
template <typename Call>
std::size_t frame_bytes(const char* name, Call call) {
  const std::uint64_t blocks_before = quorvex::test::thread_allocations();
  const std::uint64_t bytes_before = quorvex::test::thread_allocated_bytes();
  {
    Routine routine = call();
    EXPECT_EQ(quorvex::test::thread_allocations() - blocks_before, 1u)
        << name << ": the call of its coroutine function allocates one block, its frame";
  }
  return quorvex::test::thread_allocated_bytes() - bytes_before;
}

// Runs the handlers of `context` until none is ready: its tasks then all wait
// for their sockets (or a timer). False when that does not come.
bool settle(asio::io_context& context) {
  for (int round = 0; round < 1000; ++round) {
    if (context.stopped()) context.restart();
    if (context.poll() == 0) return true;
  }
  return false;
}

// Runs the client's and the server's event loops in turn until `done()`, for
// at most `limit`.
template <typename Done>
bool run_until(asio::io_context& client, asio::io_context& server, Done done, steady_clock::duration limit) {
  const steady_clock::time_point give_up = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() > give_up) return false;
    for (asio::io_context* context : {&client, &server}) {
      if (context->stopped()) context->restart();
      context->poll();
    }
  }
  return true;
}

// The bouncers of the ports first..last, each spawned as start_server
// spawns it: with a counter block of its own. The starter's lists (of the
// counter blocks, for the reports, and of the join handles) are made first:
// they are the starter's, not the sessions'.
struct Bouncers {
  std::shared_ptr<const qs::ListenHost> listen;
  std::uint16_t first;
  std::uint16_t last;
  std::vector<std::shared_ptr<qs::BouncerData>> counters;
  std::vector<JoinHandle> handles;

  Bouncers(std::shared_ptr<const qs::ListenHost> listen, std::uint16_t first, std::uint16_t last)
      : listen(std::move(listen)), first(first), last(last) {
    counters.reserve(last - first + 1u);
    handles.reserve(last - first + 1u);
  }

  void spawn(asio::io_context& context) {
    for (unsigned port = first; port <= last; ++port) {
      counters.push_back(std::make_shared<qs::BouncerData>());
      handles.push_back(quorvex::runtime::spawn_routine_on(
          context, &qs::start_bouncer, listen, static_cast<std::uint16_t>(port), key, counters.back(), first, last));
    }
  }

  bool answered_each(std::uint64_t answers) const {
    return std::all_of(counters.begin(), counters.end(),
                       [answers](const auto& bouncer) { return bouncer->pkts_sent.load() == answers; });
  }
};

// The walkers of one client, walking the ports first..last, each spawned as
// start_client spawns it: with a counter block of its own. The client's plan
// and target list, and the starter's lists, are made first.
struct Walkers {
  std::shared_ptr<qc::WalkPlan> plan;
  std::vector<std::shared_ptr<qc::WalkerData>> counters;
  std::vector<JoinHandle> handles;

  Walkers(std::shared_ptr<qc::WalkerReportChannel> reports, std::uint16_t first, std::uint16_t last, unsigned count)
      : plan(std::make_shared<qc::WalkPlan>(qc::build_target_list(asio::ip::make_address(loopback), first, last),
                                            key, std::move(reports), quorvex::cli::ClientMode::Parallel)) {
    counters.reserve(count);
    handles.reserve(count);
  }

  void spawn(asio::io_context& context) {
    while (handles.size() < handles.capacity()) {
      counters.push_back(std::make_shared<qc::WalkerData>());
      handles.push_back(quorvex::runtime::spawn_routine_on(context, &qc::run_walker, plan, counters.back()));
    }
    plan->all_started.store(true);
  }

  // Whether every walker has had at least `answers` answers.
  bool answered_each(std::uint64_t answers) const {
    return std::all_of(counters.begin(), counters.end(),
                       [answers](const auto& walker) { return walker->pkts_rcvd.load() >= answers; });
  }
};

long long per_session(std::size_t before, std::size_t after) {
  return (static_cast<long long>(after) - static_cast<long long>(before)) / static_cast<long long>(sessions);
}

TEST(SessionMemory, EachSideKeepsWithinOneKiBPerSession) {
  // One port for a first session, which makes what a client or a server
  // makes once per event loop (Asio's reactor, the walkers' deadline queue
  // and timer); then one port per measured session. A port taken meanwhile
  // ends the test as it ends a server: a bouncer that cannot bind exits.
  const std::optional<std::uint16_t> base = quorvex::test::find_free_udp_ports(loopback, sessions + 1, 21000, 31999);
  ASSERT_TRUE(base.has_value()) << "no " << sessions + 1 << " free loopback ports in a row";
  const std::uint16_t first = *base + 1;
  const auto last = static_cast<std::uint16_t>(first + sessions - 1);

  asio::io_context server(1);
  asio::io_context client(1);
  const auto listen = std::make_shared<const qs::ListenHost>(
      qs::ListenHost{loopback, std::vector<udp::endpoint>{udp::endpoint(asio::ip::make_address(loopback), 0)}});
  const auto reports = std::make_shared<qc::WalkerReportChannel>(client, sessions + 1);
  quorvex::test::UdpPeer prober(loopback);

  // The arguments are made first: only the call is measured.
  const auto no_plan = std::make_shared<const qc::WalkPlan>(nullptr, key, reports, quorvex::cli::ClientMode::Parallel);
  const auto walker_counters = std::make_shared<qc::WalkerData>();
  const auto bouncer_counters = std::make_shared<qs::BouncerData>();
  const std::size_t walker_frame =
      frame_bytes("walker", [&] { return qc::run_walker(0, no_plan, walker_counters); });
  const std::size_t bouncer_frame =
      frame_bytes("bouncer", [&] { return qs::start_bouncer(0, listen, first, key, bouncer_counters, first, last); });

  // A server listens before its clients send (as the program's start-up
  // probe makes sure of).
  Bouncers first_bouncer(listen, *base, *base);
  Walkers first_walker(reports, *base, *base, 1);
  first_bouncer.spawn(server);
  ASSERT_TRUE(settle(server));
  first_walker.spawn(client);
  ASSERT_TRUE(run_until(client, server, [&] { return first_walker.answered_each(2); }, 1s))
      << "the first session exchanged no tracers";
  ASSERT_TRUE(settle(client) && settle(server));

  // The bouncers, each once it has answered a tracer.
  Bouncers bouncers(listen, first, last);
  const std::size_t heap_before_bouncers = quorvex::test::heap_in_use();
  bouncers.spawn(server);
  ASSERT_TRUE(settle(server));
  for (unsigned port = first; port <= last; ++port) {
    ASSERT_FALSE(prober.send_to(quorvex::tracer::Tracer::for_key(key).to_bytes(), loopback,
                                static_cast<std::uint16_t>(port)))
        << "port " << port;
  }
  ASSERT_TRUE(settle(server));
  ASSERT_TRUE(bouncers.answered_each(1)) << "a bouncer did not answer its tracer";
  const std::size_t heap_with_bouncers = quorvex::test::heap_in_use();

  // The walkers, each once it has had answers from a few ports, and then
  // waits for its next one (held back in the bouncers' sockets: the server
  // runs only after the client has settled).
  Walkers walkers(reports, first, last, sessions);
  const std::size_t heap_before_walkers = quorvex::test::heap_in_use();
  walkers.spawn(client);
  ASSERT_TRUE(run_until(client, server, [&] { return walkers.answered_each(3); }, 1s))
      << "the walkers were not answered three times each within a second";
  ASSERT_TRUE(settle(client) && settle(server));
  const std::size_t heap_with_walkers = quorvex::test::heap_in_use();

  const struct {
    const char* name;
    std::size_t frame;
    long long bytes;  // per session
  } sides[] = {
      {"walker", walker_frame, per_session(heap_before_walkers, heap_with_walkers)},
      {"bouncer", bouncer_frame, per_session(heap_before_bouncers, heap_with_bouncers)},
  };
  // Under a sanitizer the frames are the same, and the heap is counted
  // without the allocator's overhead.
  for (const auto& side : sides) {
    std::cout << side.name << ": frame " << side.frame << " bytes, " << side.bytes
              << " bytes of heap per session (budget " << budget_bytes << ")\n";
    ::testing::Test::RecordProperty(std::string(side.name) + "_frame_bytes", static_cast<int>(side.frame));
    ::testing::Test::RecordProperty(std::string(side.name) + "_bytes_per_session", static_cast<int>(side.bytes));
    // A measure that misses the frame measures nothing.
    EXPECT_GE(side.bytes, static_cast<long long>(side.frame)) << side.name << ": the heap's growth misses the frame";
    EXPECT_LE(side.bytes, static_cast<long long>(budget_bytes))
        << side.name << ": " << side.bytes << " bytes per session (its frame " << side.frame
        << " bytes), over the budget of " << budget_bytes;
  }
}

}  // namespace
