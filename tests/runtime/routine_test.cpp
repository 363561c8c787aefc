// Routines: the lean task bodies resumed straight from asio completions.
// Spawning, ids and joins; the failure of a routine against that of an asio
// task; asio operations of the routine's own worker awaited with ready() and
// with awaiters resumed from their completion, and with send() a channel of
// another worker; yield().
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "runtime/routine.hpp"
#include "support/capture.hpp"
#include "support/udp_peer.hpp"


namespace quorvex::runtime {
namespace {

using udp = asio::ip::udp;
using namespace std::chrono_literals;
using ErrorCode = boost::system::error_code;

class RoutineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started = false;
    if (!started) start(2);
    started = true;
  }

};
class RoutineSpawnTest : public RoutineTest {};
class RoutineAsioTest : public RoutineTest {};

// How a task ended, or nullopt when it has not ended within the time limit
// (its handle is then kept for the join that still waits). The join runs on
// `joiner`, or on the next worker.
std::optional<JoinResult> join_within(JoinHandle handle, std::chrono::milliseconds limit = 3s,
                                     asio::io_context* joiner = nullptr) {
  auto kept = std::make_shared<JoinHandle>(std::move(handle));
  auto join = [kept]() -> asio::awaitable<JoinResult> { co_return co_await kept->join(); };
  auto future = asio::co_spawn(joiner != nullptr ? *joiner : next_context(), join, asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// ---------------------------------------------------------------- spawning

struct Placement {
  TaskId id = 0;
  bool on_its_worker = false;
};

// A parameter that takes a while to let go of what it holds, as closing a
// socket may, and tells when it has.
struct SlowRelease {
  explicit SlowRelease(std::shared_ptr<std::atomic<bool>> flag) : released(std::move(flag)) {}
  SlowRelease(SlowRelease&&) noexcept = default;
  ~SlowRelease() {
    if (!released) return;
    std::this_thread::sleep_for(5ms);
    released->store(true);
  }
  std::shared_ptr<std::atomic<bool>> released;
};

Routine record_placement(TaskId id, asio::io_context* placed_on, std::shared_ptr<Placement> out, SlowRelease) {
  asio::io_context& context = co_await routine_context();
  out->id = id;
  out->on_its_worker =
      (placed_on == nullptr || placed_on == &context) && context.get_executor().running_in_this_thread();
}

TEST_F(RoutineSpawnTest, RoutinesGetDistinctIdsRunWherePlacedAndFinish) {
  std::set<TaskId> ids;
  for (int i = 0; i < 24; ++i) {
    // Every third one goes to the next worker; the others alternate between
    // the two workers and are joined from the other one.
    asio::io_context* placed_on = i % 3 == 0 ? nullptr : &worker(i % 2);
    asio::io_context* joined_on = i % 3 == 0 ? nullptr : &worker((i + 1) % 2);
    auto placement = std::make_shared<Placement>();
    auto released = std::make_shared<std::atomic<bool>>(false);
    JoinHandle handle =
        placed_on == nullptr
            ? spawn_routine(record_placement, placed_on, placement, SlowRelease(released))
            : spawn_routine_on(*placed_on, record_placement, placed_on, placement, SlowRelease(released));
    const TaskId id = handle.id();
    const std::optional<JoinResult> result = join_within(std::move(handle), 3s, joined_on);
    ASSERT_TRUE(result) << id;
    EXPECT_EQ(result->end, TaskEnd::Finished);
    EXPECT_EQ(result->error_debug(), "");
    EXPECT_GT(id, 0u);
    EXPECT_EQ(result->id, id);
    EXPECT_EQ(placement->id, id);
    EXPECT_TRUE(placement->on_its_worker) << id;
    // The routine's frame, with its parameters, is gone before its join
    // completes.
    EXPECT_TRUE(released->load()) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 24u);
}

// A group spawned spread over the workers: routine i runs on worker i modulo
// the workers, and every routine starts, whether its worker's run filled up,
// the group was flushed or it was dropped.
TEST_F(RoutineSpawnTest, SpreadGroupRunsEachRoutineOnItsWorkerAndStartsThemAll) {
  enum class End { FullRunsOnly, Flush, Drop };
  struct Case {
    std::size_t routines;
    End end;
  };
  for (const Case c : {Case{2 * tasks_per_turn, End::FullRunsOnly}, Case{2 * tasks_per_turn + 3, End::Flush},
                       Case{3, End::Drop}}) {
    std::vector<JoinHandle> handles;
    std::vector<std::shared_ptr<Placement>> placements;
    auto spread = std::make_unique<SpreadSpawn>();
    for (std::size_t i = 0; i < c.routines; ++i) {
      placements.push_back(std::make_shared<Placement>());
      handles.push_back(spread->spawn(record_placement, &worker(i), placements.back(), SlowRelease(nullptr)));
    }
    if (c.end == End::Flush) spread->flush();
    if (c.end == End::Drop) spread.reset();
    for (std::size_t i = 0; i < c.routines; ++i) {
      const std::optional<JoinResult> result = join_within(std::move(handles[i]));
      ASSERT_TRUE(result) << "routine " << i << " of " << c.routines;
      EXPECT_EQ(result->end, TaskEnd::Finished);
      EXPECT_TRUE(placements[i]->on_its_worker) << "routine " << i << " of " << c.routines;
    }
  }
}

enum class Failure { Panic, StdException, Unknown };

const std::source_location panic_site = std::source_location::current();

[[noreturn]] void fail(Failure failure, std::atomic<long>& thread) {
  thread.store(static_cast<long>(gettid()));
  switch (failure) {
    case Failure::Panic:
      panic("Failed to resolve hostname", panic_site);
    case Failure::StdException:
      throw std::runtime_error("socket closed");
    case Failure::Unknown:
      throw 42;
  }
  std::abort();
}

asio::awaitable<void> failing_task(Failure failure, std::shared_ptr<std::atomic<long>> thread) {
  fail(failure, *thread);
  co_return;
}

Routine failing_routine(TaskId, Failure failure, std::shared_ptr<std::atomic<long>> thread) {
  fail(failure, *thread);
  co_return;
}

// An exception escaping a routine ends its task exactly as one escaping a
// task spawned with spawn(): the same join result and the same diagnostic.
TEST_F(RoutineSpawnTest, FailureEndsTheTaskAsASpawnedTaskDoes) {
  const std::string note = "note: this program records no backtraces\n";
  struct Case {
    Failure failure;
    std::optional<std::string> message;  // of the join result
    std::string shown;                   // the diagnostic's message line
    std::string location;                // a pattern
  } cases[] = {
      {Failure::Panic, "Failed to resolve hostname", "Failed to resolve hostname",
       fmt::format("tests/runtime/routine_test\\.cpp:{}:{}", panic_site.line(), panic_site.column())},
      {Failure::StdException, "socket closed", "socket closed", "src/runtime/runtime\\.cpp:[0-9]+:[0-9]+"},
      {Failure::Unknown, std::nullopt, "Box<dyn Any>", "src/runtime/runtime\\.cpp:[0-9]+:[0-9]+"},
  };

  test::CaptureFd stderr_capture(STDERR_FILENO);
  bool first_diagnostic = true;
  for (const auto& c : cases) {
    std::string diagnostics[2];
    for (const bool as_routine : {false, true}) {
      const std::size_t start = stderr_capture.text().size();
      auto thread = std::make_shared<std::atomic<long>>(0);
      const Failure failure = c.failure;
      JoinHandle handle =
          as_routine
              ? spawn_routine_on(worker(0), failing_routine, failure, thread)
              : spawn_on(worker(0), [failure, thread](TaskId) { return failing_task(failure, thread); });
      const TaskId id = handle.id();
      const std::optional<JoinResult> result = join_within(std::move(handle));
      ASSERT_TRUE(result) << c.shown << " " << as_routine;

      EXPECT_EQ(result->id, id);
      EXPECT_EQ(result->end, TaskEnd::Panicked);
      EXPECT_EQ(result->message, c.message);
      EXPECT_EQ(result->error_debug(),
                c.message ? fmt::format("JoinError::Panic(Id({}), \"{}\", ...)", id, *c.message)
                          : fmt::format("JoinError::Panic(Id({}), ...)", id));

      std::string text = stderr_capture.text().substr(start);
      // The note follows the first diagnostic of the process only.
      const std::size_t note_at = text.find(note);
      if (first_diagnostic && note_at != std::string::npos && note_at + note.size() == text.size())
        text.erase(note_at);
      first_diagnostic = false;
      const std::regex expected(fmt::format("\nthread 'tokio-runtime-worker' \\({}\\) panicked at {}:\n{}\n",
                                            thread->load(), c.location, c.shown));
      EXPECT_TRUE(std::regex_match(text, expected)) << text;
      diagnostics[as_routine ? 1 : 0] = text;
    }
    // Both ran on the same worker, so even the thread id is the same.
    EXPECT_EQ(diagnostics[1], diagnostics[0]) << c.shown;
  }
}

// A wait whose handler, run by the event loop, meets an exception: the
// handler parks it in the routine, and the wait raises it in the body.
struct FailingWait {
  bool await_ready() const noexcept { return false; }
  void await_suspend(Routine::Handle routine) {
    routine_ = routine;
    asio::post(*routine.promise().context, [routine] {
      try {
        throw std::runtime_error("receive buffer gone");
      } catch (...) {
        park_failure(routine, std::current_exception());
      }
      routine.resume();
    });
  }
  void await_resume() const { raise_parked_failure(routine_); }
  Routine::Handle routine_;
};

Routine meet_failure(TaskId, bool catch_it, std::shared_ptr<std::atomic<bool>> caught) {
  try {
    co_await FailingWait{};
  } catch (const std::runtime_error&) {
    if (!catch_it) throw;
    caught->store(true);
  }
}

// Raised in the body, the exception ends the task as any other; a body that
// catches it ends normally.
TEST_F(RoutineSpawnTest, AFailureParkedByAHandlerIsRaisedInTheBody) {
  for (const bool catch_it : {false, true}) {
    auto caught = std::make_shared<std::atomic<bool>>(false);
    const std::optional<JoinResult> result = join_within(spawn_routine_on(worker(0), meet_failure, catch_it, caught));
    ASSERT_TRUE(result) << catch_it;
    EXPECT_EQ(result->end, catch_it ? TaskEnd::Finished : TaskEnd::Panicked) << catch_it;
    EXPECT_EQ(result->message, catch_it ? std::nullopt : std::optional<std::string>("receive buffer gone"));
    EXPECT_EQ(caught->load(), catch_it);
  }
}

// ---------------------------------------------------------------- asio operations

// Awaits one asio operation as the walker's answer wait does: `start(handler)`
// starts it when the routine suspends, and the handler keeps the results and
// resumes the routine straight from the completion.
template <typename... Results, typename Start>
auto completion(Start start) {
  struct Completion {
    Start start;
    std::tuple<Results...> results{};
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> routine) {
      start([this, routine](Results... r) {
        results = {r...};
        routine.resume();
      });
    }
    std::tuple<Results...> await_resume() const { return results; }
  };
  return Completion{std::move(start)};
}

struct ReceiveAndWait {
  ErrorCode receive_error;
  std::size_t size = 0;
  std::string bytes;
  std::uint16_t sender_port = 0;
  ErrorCode timer_error;
  std::chrono::steady_clock::duration waited{};
  bool on_its_worker = false;
};

Routine receive_then_wait(TaskId, std::shared_ptr<udp::socket> socket, std::shared_ptr<ReceiveAndWait> out) {
  asio::io_context& own = this_worker();
  char buffer[64];
  udp::endpoint sender;
  socket->non_blocking(true);
  co_await ready<udp::socket::wait_read>(*socket);
  ErrorCode error;
  const std::size_t size = socket->receive_from(asio::buffer(buffer), sender, 0, error);
  out->receive_error = error;
  out->size = size;
  out->bytes.assign(buffer, size);
  out->sender_port = sender.port();

  asio::steady_timer timer(own, 30ms);
  const auto before = std::chrono::steady_clock::now();
  auto [timer_error] = co_await completion<ErrorCode>([&timer](auto handler) { timer.async_wait(handler); });
  out->timer_error = timer_error;
  out->waited = std::chrono::steady_clock::now() - before;
  out->on_its_worker = own.get_executor().running_in_this_thread();
}

TEST_F(RoutineAsioTest, ReceiveAndTimerResumeTheRoutineWithTheirResults) {
  auto socket = std::make_shared<udp::socket>(worker(1), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto out = std::make_shared<ReceiveAndWait>();
  JoinHandle handle = spawn_routine_on(worker(1), receive_then_wait, socket, out);

  test::UdpPeer peer;
  const std::string datagram = "hello";
  ASSERT_FALSE(peer.send_to({reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()}, "127.0.0.1",
                            socket->local_endpoint().port()));
  const std::optional<JoinResult> result = join_within(std::move(handle));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(out->receive_error, ErrorCode{});
  EXPECT_EQ(out->size, datagram.size());
  EXPECT_EQ(out->bytes, datagram);
  EXPECT_EQ(out->sender_port, peer.port());
  EXPECT_EQ(out->timer_error, ErrorCode{});
  EXPECT_GE(out->waited, 30ms);
  EXPECT_TRUE(out->on_its_worker);
}

// When a datagram arrives relative to the cancel of the receive waiting for it.
enum class Arrival {
  None,           // nothing is sent: the receive is cancelled while it waits
  BeforeReceive,  // already queued on the socket when the receive starts
  WithCancel,     // sent by the same handler that cancels the waiting receive
  TurnBefore,     // sent one poll of the event loop before the cancel
};

struct CancelRounds {
  int aborted = 0;
  std::vector<std::uint32_t> received;  // the round numbers the datagrams carried
  std::vector<std::string> unexpected;  // other errors
};

Routine receive_with_cancels(TaskId, Arrival arrival, int rounds, std::shared_ptr<CancelRounds> out) {
  asio::io_context& own = this_worker();
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  udp::socket receiver(own, loopback);
  udp::socket sender(own, loopback);
  const udp::endpoint target = receiver.local_endpoint();
  asio::steady_timer hop(own);

  for (std::uint32_t round = 0; round < static_cast<std::uint32_t>(rounds); ++round) {
    auto send = [&sender, &target, round] { sender.send_to(asio::buffer(&round, sizeof round), target); };
    bool cancelled = false;
    auto cancel = [&receiver, &cancelled] {
      receiver.cancel();
      cancelled = true;
    };
    if (arrival == Arrival::BeforeReceive) send();
    if (arrival == Arrival::TurnBefore) {
      // The cancel comes from a timer, after the event loop has polled the
      // sockets again.
      asio::post(own, [&hop, send, cancel] {
        send();
        hop.expires_after(0ms);
        hop.async_wait([cancel](ErrorCode) { cancel(); });
      });
    } else {
      asio::post(own, [arrival, send, cancel] {
        if (arrival == Arrival::WithCancel) send();
        cancel();
      });
    }

    std::uint32_t carried = 0;
    udp::endpoint from;
    auto receive = [&](auto handler) {
      receiver.async_receive_from(asio::buffer(&carried, sizeof carried), from, handler);
    };
    auto [error, size] = co_await completion<ErrorCode, std::size_t>(receive);
    if (error == asio::error::operation_aborted) {
      ++out->aborted;
      if (size != 0) out->unexpected.push_back(fmt::format("aborted with size {}", size));
      // What was sent is still queued on the socket.
      if (arrival != Arrival::None) std::tie(error, size) = co_await completion<ErrorCode, std::size_t>(receive);
    }
    if (!error) {
      out->received.push_back(carried);
    } else if (error != asio::error::operation_aborted) {
      out->unexpected.push_back(error.message());
    }
    // The next round starts after this round's cancel.
    for (int turn = 0; turn < 100 && !cancelled; ++turn) co_await yield();
    if (!cancelled) out->unexpected.push_back("cancel never ran");
  }
}

TEST_F(RoutineAsioTest, CancelledReceiveEndsAbortedAndLosesNoDatagram) {
  constexpr int rounds = 100;
  struct Case {
    Arrival arrival;
    const char* name;
    bool always_aborted;  // the receive is still waiting when it is cancelled
  } cases[] = {
      {Arrival::None, "nothing sent", true},
      {Arrival::BeforeReceive, "sent before the receive", false},
      {Arrival::WithCancel, "sent with the cancel", true},
      {Arrival::TurnBefore, "sent a turn before the cancel", false},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<CancelRounds>();
    JoinHandle handle = spawn_routine_on(worker(0), receive_with_cancels, c.arrival, rounds, out);
    const std::optional<JoinResult> result = join_within(std::move(handle));
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(result->ok()) << c.name;
    EXPECT_EQ(out->unexpected, std::vector<std::string>{}) << c.name;
    if (c.always_aborted) {
      EXPECT_EQ(out->aborted, rounds) << c.name;
    }

    std::vector<std::uint32_t> every_round;
    if (c.arrival != Arrival::None) {
      for (std::uint32_t round = 0; round < rounds; ++round) every_round.push_back(round);
    }
    EXPECT_EQ(out->received, every_round) << c.name;
  }
}

struct CrossWorkerSend {
  std::thread::id sender_thread;
  bool sent = false;
  std::thread::id resumed_thread;
  bool resumed_on_own_worker = false;
  JoinHandle receiver;
  // Written by the receiver.
  std::thread::id receiver_thread;
  std::vector<int> taken;
};

Routine take_two(TaskId, std::shared_ptr<Channel<int>> channel, std::shared_ptr<CrossWorkerSend> out) {
  // Long enough for the sender to be waiting on the full channel.
  asio::steady_timer timer(this_worker(), 20ms);
  co_await completion<ErrorCode>([&timer](auto handler) { timer.async_wait(handler); });
  for (int i = 0; i < 2; ++i) {
    auto [error, value] =
        co_await completion<ErrorCode, int>([&channel](auto handler) { channel->async_receive(handler); });
    out->taken.push_back(error ? -1 : value);
  }
  out->receiver_thread = std::this_thread::get_id();
}

Routine send_across(TaskId, std::shared_ptr<Channel<int>> channel, asio::io_context* receiver_worker,
                    std::shared_ptr<CrossWorkerSend> out) {
  asio::io_context& own = this_worker();
  out->sender_thread = std::this_thread::get_id();
  out->receiver = spawn_routine_on(*receiver_worker, take_two, channel, out);
  int value = 1;
  out->sent = co_await send(*channel, value);
  out->resumed_thread = std::this_thread::get_id();
  out->resumed_on_own_worker = own.get_executor().running_in_this_thread();
}

// A send into a channel of another worker completes on that worker, where the
// receiver takes the value; the sending routine goes on on its own worker.
TEST_F(RoutineAsioTest, SendResumesTheRoutineOnItsOwnWorker) {
  auto channel = std::make_shared<Channel<int>>(worker(1).get_executor(), 1);
  ASSERT_TRUE(channel->try_send(ErrorCode{}, 0));  // full
  auto out = std::make_shared<CrossWorkerSend>();
  JoinHandle sender = spawn_routine_on(worker(0), send_across, channel, &worker(1), out);

  const std::optional<JoinResult> sent = join_within(std::move(sender));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->ok());
  const std::optional<JoinResult> taken = join_within(std::move(out->receiver));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->ok());

  EXPECT_TRUE(out->sent);
  EXPECT_EQ(out->taken, (std::vector<int>{0, 1}));
  EXPECT_TRUE(out->resumed_on_own_worker);
  EXPECT_EQ(out->resumed_thread, out->sender_thread);
  EXPECT_NE(out->resumed_thread, out->receiver_thread);
}

}  // namespace
}  // namespace quorvex::runtime
