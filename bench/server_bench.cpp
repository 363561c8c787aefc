// The server at scale, measured from outside: the built quorvex binary runs
// as a child process on 127.0.0.1 and this program drives it with plain
// non-blocking UDP sockets (sendmmsg/recvmmsg), no event loop of its own.
//
//   server_bench [--sessions N] [--port P] [--duration S] [--generators G] [--window W] [--binary PATH]
//
// It reports:
//   start-up     time from the start of the process until every one of the N
//                ports has answered a probe (default N = 16000);
//   memory       resident memory of the server with N bouncers minus that of
//                a server with 1 bouncer, per bouncer, once every bouncer has
//                answered (socket buffers are kernel memory and not included);
//   answer rate  answers per second over S seconds from G generator threads,
//                each with one socket and W tracers in flight, spread over
//                all N ports; then the same against a single port.
//
// The ports P .. P+N-1 must be free on 127.0.0.1 (default P = 2000: 2000 to
// 17999 lie below the kernel's ephemeral range, where no other program's
// socket is given a port unasked, and above 1023, so that any user may bind
// them; else pass a free range with --port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "tracer/tracer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quorvex::test::Process;
using quorvex::test::Stream;
using quorvex::tracer::Tracer;
using quorvex::tracer::wire_size;
using namespace std::chrono_literals;

constexpr std::uint64_t key = 77;
constexpr std::size_t batch = 256;  // datagrams per sendmmsg / recvmmsg
constexpr auto startup_limit = 60s;

struct Options {
  unsigned sessions = 16000;
  unsigned port = 2000;
  unsigned duration = 3;  // seconds per answer-rate run
  unsigned generators = 4;
  unsigned window = 64;  // tracers in flight per generator
  std::string binary = QUORVEX_BINARY;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "server_bench: %s\n", message.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) fail("missing value for " + arg);
    const char* value = argv[++i];
    if (arg == "--sessions") options.sessions = static_cast<unsigned>(std::stoul(value));
    else if (arg == "--port") options.port = static_cast<unsigned>(std::stoul(value));
    else if (arg == "--duration") options.duration = static_cast<unsigned>(std::stoul(value));
    else if (arg == "--generators") options.generators = static_cast<unsigned>(std::stoul(value));
    else if (arg == "--window") options.window = static_cast<unsigned>(std::stoul(value));
    else if (arg == "--binary") options.binary = value;
    else fail("unknown option " + arg);
  }
  if (options.sessions == 0 || options.port + options.sessions > 65536) fail("the port range does not fit");
  if (options.window == 0 || options.window > batch) fail("--window must be 1 to 256");
  return options;
}

sockaddr_in loopback(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A non-blocking UDP socket on 127.0.0.1 with a large receive buffer.
int make_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket: " + std::string(std::strerror(errno)));
  const int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind: " + std::string(std::strerror(errno)));
  return fd;
}

// Up to `batch` datagrams at once; each one's bytes and source port.
struct Batch {
  std::uint8_t bytes[batch][wire_size];
  sockaddr_in addresses[batch];
  iovec iovs[batch];
  mmsghdr headers[batch];

  Batch() { reset(); }
  void reset() {
    std::memset(headers, 0, sizeof headers);
    for (std::size_t i = 0; i < batch; ++i) {
      iovs[i] = {bytes[i], wire_size};
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &addresses[i];
      headers[i].msg_hdr.msg_namelen = sizeof addresses[i];
    }
  }
  // Sends the first `count` entries; returns how many went out.
  unsigned send(int fd, unsigned count) {
    unsigned sent = 0;
    while (sent < count) {
      const int done = ::sendmmsg(fd, headers + sent, count - sent, 0);
      if (done < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        if (errno == ECONNREFUSED) continue;  // an earlier probe hit a port not bound yet
        fail("sendmmsg: " + std::string(std::strerror(errno)));
      }
      sent += static_cast<unsigned>(done);
    }
    return sent;
  }
  // Receives what is there, waiting up to `timeout` for the first datagram.
  int receive(int fd, std::chrono::milliseconds timeout) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    for (std::size_t i = 0; i < batch; ++i) headers[i].msg_hdr.msg_namelen = sizeof addresses[i];
    const int got = ::recvmmsg(fd, headers, batch, MSG_DONTWAIT, nullptr);
    return got < 0 ? 0 : got;  // an ICMP error report is not an answer
  }
};

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

Process start_server(const Options& options, unsigned sessions) {
  return Process(options.binary, {.args = {"--server", "--key", std::to_string(key), "--port",
                                           std::to_string(options.port), "--sessions", std::to_string(sessions),
                                           "--interval", "1000", "--output_mode", "json", "127.0.0.1"},
                                  .env = {{"RUST_LOG", std::nullopt}}});
}

// Probes every port that has not answered yet, round after round, until all
// have answered. Returns the time that took, from `start`.
double wait_until_all_answer(Process& server, const Options& options, unsigned sessions, Clock::time_point start) {
  const int fd = make_socket();
  std::vector<bool> answered(sessions, false);
  unsigned missing = sessions;
  Batch out, in;
  const auto bytes = Tracer{.seq = 1, .key = key}.to_bytes();
  while (missing > 0) {
    if (Clock::now() - start > startup_limit) fail("the server did not answer on every port in time");
    if (!server.running()) fail("the server ended: " + server.output(Stream::Stderr));
    server.poll_output();
    unsigned queued = 0;
    for (unsigned offset = 0; offset < sessions; ++offset) {
      if (answered[offset]) continue;
      std::memcpy(out.bytes[queued], bytes.data(), wire_size);
      out.addresses[queued] = loopback(options.port + offset);
      if (++queued == batch) {
        out.send(fd, queued);
        queued = 0;
        // Take answers as they come, so they do not overflow our buffer.
        for (int got; (got = in.receive(fd, 0ms)) > 0;)
          for (int i = 0; i < got; ++i) {
            const unsigned offset_in = ntohs(in.addresses[i].sin_port) - options.port;
            if (offset_in < sessions && !answered[offset_in]) answered[offset_in] = true, --missing;
          }
      }
    }
    out.send(fd, queued);
    for (int got; (got = in.receive(fd, 2ms)) > 0;)
      for (int i = 0; i < got; ++i) {
        const unsigned offset = ntohs(in.addresses[i].sin_port) - options.port;
        if (offset < sessions && !answered[offset]) answered[offset] = true, --missing;
      }
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct RateResult {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
};

// One generator: `window` tracers in flight, each to the next port of the
// range, answered ones replaced at once by new ones.
void generate(const Options& options, unsigned ports, unsigned index, const std::atomic<bool>& stop,
              RateResult& result) {
  const int fd = make_socket();
  Batch out, in;
  std::uint64_t seq = 0;
  unsigned next_port = (index * 7919u) % ports;
  const auto fill = [&](unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const auto bytes = Tracer{.seq = ++seq, .key = key, .payload = index}.to_bytes();
      std::memcpy(out.bytes[i], bytes.data(), wire_size);
      out.addresses[i] = loopback(options.port + next_port);
      next_port = (next_port + 1) % ports;
    }
    result.sent += out.send(fd, count);
  };
  std::uint64_t in_flight = options.window;
  fill(options.window);
  while (!stop.load(std::memory_order_relaxed)) {
    const int got = in.receive(fd, 100ms);
    if (got == 0) {
      // Something was lost: start a fresh window.
      fill(options.window);
      in_flight = options.window;
      continue;
    }
    result.answered += static_cast<unsigned>(got);
    const unsigned refill = static_cast<unsigned>(std::min<std::uint64_t>(got, in_flight));
    fill(refill);
  }
  ::close(fd);
}

double answer_rate(const Options& options, unsigned ports, RateResult& total) {
  std::atomic<bool> stop{false};
  std::vector<RateResult> results(options.generators);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (unsigned index = 0; index < options.generators; ++index)
    threads.emplace_back(generate, std::cref(options), ports, index, std::cref(stop), std::ref(results[index]));
  std::this_thread::sleep_for(std::chrono::seconds(options.duration));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& result : results) {
    total.sent += result.sent;
    total.answered += result.answered;
  }
  return static_cast<double>(total.answered) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("server_bench: %u bouncers on 127.0.0.1:%u-%u, %u CPUs, open-file hard limit %llu\n", options.sessions,
              options.port, options.port + options.sessions - 1, std::thread::hardware_concurrency(),
              static_cast<unsigned long long>(limit.rlim_max));

  // One bouncer: the memory every server needs whatever its size.
  long one_kib = 0;
  {
    Process server = start_server(options, 1);
    wait_until_all_answer(server, options, 1, Clock::now());
    std::this_thread::sleep_for(200ms);
    one_kib = resident_kib(server.pid());
  }

  const auto start = Clock::now();
  Process server = start_server(options, options.sessions);
  const double startup = wait_until_all_answer(server, options, options.sessions, start);
  std::this_thread::sleep_for(200ms);
  const long many_kib = resident_kib(server.pid());
  std::printf("start-up:    %.3f s until all %u ports answered\n", startup, options.sessions);
  std::printf("memory:      %ld KiB with 1 bouncer, %ld KiB with %u: %.2f KiB per bouncer\n", one_kib, many_kib,
              options.sessions, static_cast<double>(many_kib - one_kib) / (options.sessions - 1));

  for (unsigned ports : {options.sessions, 1u}) {
    RateResult total;
    const double rate = answer_rate(options, ports, total);
    server.poll_output();
    std::printf("answer rate: %.0f answers/s to %u port(s) (%u generators x %u in flight, %llu sent, %llu answered)\n",
                rate, ports, options.generators, options.window, static_cast<unsigned long long>(total.sent),
                static_cast<unsigned long long>(total.answered));
  }
  if (!server.running()) std::printf("the server ended early: %s\n", server.output(Stream::Stderr).c_str());
  return 0;
}
