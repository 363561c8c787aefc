/*
 * Tests of the runtime layer: how join results and I/O errors print, spawning tasks and joining
 * them, panics that end one task and leave a diagnostic on stderr, binding UDP to the first
 * candidate that binds, endpoint text, and host:port lookup. RuntimeTest calls start(2) before any
 * of its tests run. spawn hands back a JoinHandle, and the test thread can block on it with
 * wait(). A task can also await the handle's join() from inside another task. lookup_host is run
 * as a coroutine on next_context(), and the test collects its result through a std::future.
 */
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "runtime/net.hpp"
#include "support/capture.hpp"

namespace quorvex::runtime {
namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static flag stays set if SetUpTestSuite runs again in the same process, as with repeated
    // runs, so start is called only once.
    static bool started = false;
    if (!started) start(2);
    started = true;
  }
};

asio::awaitable<void> finish_normally() { co_return; }
asio::awaitable<void> fail_with(std::string message) {
  // panic comes before co_return, so the task ends as Panicked with this message.
  panic(message);
  co_return;
}
asio::awaitable<void> throw_unknown() {
  // It throws an int, not a std::exception, so the join result carries no message (checked with
  // std::nullopt below).
  throw 42;
  co_return;
}

TEST(JoinResultTest, ErrorDebugForms) {
  struct Case {
    JoinResult result;
    std::string expected;
  } cases[] = {
      {{7, TaskEnd::Panicked, "mpsc bounded channel requires buffer > 0"},
       R"(JoinError::Panic(Id(7), "mpsc bounded channel requires buffer > 0", ...))"},
      {{12, TaskEnd::Panicked, "say \"hi\"\n"}, R"(JoinError::Panic(Id(12), "say \"hi\"\n", ...))"},
      {{3, TaskEnd::Panicked, std::nullopt}, "JoinError::Panic(Id(3), ...)"},
      {{1, TaskEnd::Finished, std::nullopt}, ""},
  };
  // A Panicked result prints its id and its message quoted, with the quote and newline escaped as
  // in case two. It leaves the message out when there is none, and a Finished result prints as an
  // empty string.
  for (const auto& c : cases) EXPECT_EQ(c.result.error_debug(), c.expected);
}

TEST_F(RuntimeTest, TasksHaveDistinctIdsAndFinish) {
  std::vector<JoinHandle> handles;
  // All 16 tasks are spawned before any wait, so they can run at the same time while their ids are
  // handed out.
  for (int i = 0; i < 16; ++i) handles.push_back(spawn([](TaskId) { return finish_normally(); }));
  std::set<TaskId> ids;
  for (auto& handle : handles) {
    const JoinResult result = handle.wait();
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.id, handle.id());
    EXPECT_GT(result.id, 0u);
    ids.insert(result.id);
  }
  // The set matches the handle count only if no id was given twice.
  EXPECT_EQ(ids.size(), handles.size());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A join may begin before or after the task has ended; both meet once.
TEST_F(RuntimeTest, JoinFromAnotherTaskInEitherOrder) {
  // With false, the join starts while the sleeper is still in its 20 ms sleep. With true, the
  // joiner first sleeps 60 ms, so the sleeper has already ended when the join begins.
  for (const bool task_ends_first : {false, true}) {
    JoinHandle sleeper = spawn([](TaskId) { return sleep_for(std::chrono::milliseconds(20)); });
    // sleeper is captured by reference, and the iteration blocks on joiner.wait() before sleeper
    // leaves scope.
    JoinHandle joiner = spawn([&sleeper, task_ends_first](TaskId) -> asio::awaitable<void> {
      if (task_ends_first) co_await sleep_for(std::chrono::milliseconds(60));
      const JoinResult result = co_await sleeper.join();
      // A wrong result panics the joiner, which turns a mismatch into the non-ok result checked at
      // the end of the iteration.
      if (!result.ok() || result.id != sleeper.id()) panic("wrong join result");
    });
    EXPECT_TRUE(joiner.wait().ok()) << task_ends_first;
  }
}

TEST_F(RuntimeTest, TaskSeesItsOwnId) {
  // The value lives in a shared atomic because the task stores it on a runtime thread while the
  // test thread reads it after wait.
  auto seen = std::make_shared<std::atomic<TaskId>>(0);
  JoinHandle handle = spawn([seen](TaskId id) -> asio::awaitable<void> {
    seen->store(id);
    co_return;
  });
  EXPECT_TRUE(handle.wait().ok());
  EXPECT_EQ(seen->load(), handle.id());
}

TEST_F(RuntimeTest, PanicEndsOnlyItsTaskWithDiagnostic) {
  // Stderr is captured from before the spawns, so the panic diagnostics written by the tasks land
  // in the capture.
  test::CaptureFd stderr_capture(STDERR_FILENO);
  JoinHandle failing = spawn([](TaskId) { return fail_with("Failed to resolve hostname"); });
  JoinHandle unknown = spawn([](TaskId) { return throw_unknown(); });
  JoinHandle fine = spawn([](TaskId) { return finish_normally(); });

  const JoinResult failed = failing.wait();
  EXPECT_EQ(failed.end, TaskEnd::Panicked);
  EXPECT_EQ(failed.message, "Failed to resolve hostname");
  const JoinResult odd = unknown.wait();
  EXPECT_EQ(odd.end, TaskEnd::Panicked);
  EXPECT_EQ(odd.message, std::nullopt);
  EXPECT_TRUE(fine.wait().ok());

  const std::string text = stderr_capture.text();
  // The pattern requires the diagnostic to name this source file with a line and a column,
  // followed by the panic message on its own line.
  const std::regex diagnostic(
      "\nthread 'tokio-runtime-worker' \\([0-9]+\\) panicked at tests/runtime/runtime_test.cpp:[0-9]+:[0-9]+:\n"
      "Failed to resolve hostname\n");
  EXPECT_TRUE(std::regex_search(text, diagnostic)) << text;
  // The note follows only the first diagnostic of the process.
  const auto first_note = text.find("\nnote: ");
  ASSERT_NE(first_note, std::string::npos) << text;
  // Searching again from first_note + 1 skips the match already found, so a second note would fail
  // the check.
  EXPECT_EQ(text.find("\nnote: ", first_note + 1), std::string::npos) << text;
}

TEST(IoErrorTest, TextAndDebugForms) {
  struct Case {
    IoError error;
    std::string text;
    std::string debug;
  } cases[] = {
      {IoError::os(ECONNREFUSED), "Connection refused (os error 111)",
       R"(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" })"},
      {IoError::os(EADDRINUSE), "Address already in use (os error 98)",
       R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })"},
      {IoError::os(EHOSTUNREACH), "No route to host (os error 113)",
       R"(Os { code: 113, kind: HostUnreachable, message: "No route to host" })"},
      {IoError::custom("InvalidInput", "could not resolve to any address"), "could not resolve to any address",
       R"(Custom { kind: InvalidInput, error: "could not resolve to any address" })"},
  };
  for (const auto& c : cases) {
    // Os errors print their message with the error number appended, while custom errors print only
    // their message; debug names the kind in both forms.
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The first candidate that binds wins; a candidate that cannot bind (an
// address of no interface here, or a port taken) is passed over; with none
// left the last error is the answer, and with no candidate at all a text of
// its own.
TEST(BindUdpTest, BindsTheFirstCandidateThatBindsElseGivesTheLastError) {
  asio::io_context context(1);
  using asio::ip::make_address;
  // Port 0 lets the kernel choose a port; in_use then names that taken port, so a candidate using
  // it fails with "Address already in use".
  udp::socket taken(context, {make_address("127.0.0.1"), 0});
  const udp::endpoint in_use = taken.local_endpoint();
  const udp::endpoint no_interface{make_address("198.18.0.1"), 0};
  const udp::endpoint free_port{make_address("127.0.0.1"), 0};
  struct Case {
    const char* name;
    std::vector<udp::endpoint> candidates;
    std::string error;  // empty: bound to 127.0.0.1
  } cases[] = {
      {"one that binds", {free_port}, ""},
      {"after two that do not", {no_interface, in_use, free_port}, ""},
      {"none binds: the last error", {in_use, no_interface}, "Cannot assign requested address (os error 99)"},
      {"none binds, other order", {no_interface, in_use}, "Address already in use (os error 98)"},
      {"no candidate", {}, "could not resolve to any address"},
  };
  for (const auto& c : cases) {
    auto bound = bind_udp(context, c.candidates);
    if (auto* socket = std::get_if<UdpSocket>(&bound)) {
      EXPECT_EQ(c.error, "") << c.name;
      EXPECT_EQ(socket->local_endpoint().address(), make_address("127.0.0.1")) << c.name;
      // A nonzero port shows that binding the port-0 candidate got a real port from the kernel.
      EXPECT_NE(socket->local_endpoint().port(), 0) << c.name;
    } else {
      EXPECT_EQ(std::get<IoError>(bound).text(), c.error) << c.name;
    }
  }
}

TEST(EndpointTest, FormatsLikeSocketAddresses) {
  using asio::ip::make_address;
  EXPECT_EQ(format_endpoint({make_address("127.0.0.1"), 6000}), "127.0.0.1:6000");
  // IPv6 addresses, IPv4-mapped ones included, are put in brackets before the colon and port.
  EXPECT_EQ(format_endpoint({make_address("::1"), 6000}), "[::1]:6000");
  EXPECT_EQ(format_endpoint({make_address("::ffff:1.2.3.4"), 1}), "[::ffff:1.2.3.4]:1");
}

TEST_F(RuntimeTest, LookupHostReadsHostAndPort) {
  struct Case {
    std::string text;
    std::string expected;  // first address, or the error text
  } cases[] = {
      {"127.0.0.1:6000", "127.0.0.1:6000"},
      {"[::1]:80", "[::1]:80"},
      {"localhost:7000", "127.0.0.1:7000"},
      {"localhost", "invalid socket address"},
      {"localhost:http", "invalid port value"},
      {"localhost:65536", "invalid port value"},
      {"no-such-host.invalid:1", "failed to lookup address information: Name or service not known"},
  };
  for (const auto& c : cases) {
    // use_future lets the test thread block on get() until the lookup coroutine has finished on
    // the runtime context.
    auto future = asio::co_spawn(next_context(), lookup_host(c.text), asio::use_future);
    auto result = future.get();
    std::string got;
    if (auto* endpoints = std::get_if<std::vector<udp::endpoint>>(&result)) {
      ASSERT_FALSE(endpoints->empty()) << c.text;
      // localhost may resolve to ::1 first on some machines; look for the IPv4 entry.
      got = format_endpoint(endpoints->front());
      for (const auto& e : *endpoints)
        if (e.address().is_v4()) {
          got = format_endpoint(e);
          break;
        }
    } else {
      // On failure the case compares the error's text form, the same text checked in the IoError
      // test.
      got = std::get<IoError>(result).text();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quorvex::runtime
