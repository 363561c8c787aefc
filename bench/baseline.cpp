// The yardstick for quorvex's loopback benchmark: the same tracer exchange done
// with plain non-blocking UDP sockets and one epoll per thread, nothing else.
//
//   baseline --server --sessions N --port P [--threads T] [--key K]
//   baseline          --sessions N --port P [--threads T] [--key K] [--host A]
//   client: [--ramp MS]
//   common: [--interval MS] [--duration S]
//
// Server: N sockets bound to host:P .. host:P+N-1; every 28-byte datagram that
// carries the key is answered to its sender with its first 24 bytes followed
// by the port range (first port, last port; big-endian).
// Client: N walkers, each one socket bound to 0.0.0.0:0, walking the N ports
// one after the other, stop and wait: one 28-byte tracer with the next seq,
// then the matching answer from exactly that address, or a loss after one
// second. `--ramp` spreads the walkers' first tracers evenly over that many
// milliseconds (default 0: all at once), as quorvex's start-up paces them by
// registering them one by one; without it, N first tracers to the first port
// overflow that socket's receive buffer at large N.
//
// Sockets are dealt round robin to T threads (socket i goes to thread i % T),
// each with one edge-triggered epoll; deadlines are kept per thread in send
// order (they all are "now + 1 s", so a FIFO list is already sorted) and turned
// into the epoll_wait timeout. Every `--interval` ms the main thread prints the
// increase of the counters as one JSON line (the keys of quorvex's JSON
// reports); after `--duration` seconds, or on SIGINT/SIGTERM, it prints the
// totals as one JSON line ("total": true) and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t wire_size = 28;
constexpr std::int64_t reply_timeout_ns = 1'000'000'000;
constexpr int max_events = 256;

struct Options {
  bool server = false;
  unsigned sessions = 1;
  unsigned port = 20000;
  unsigned threads = 1;
  std::uint64_t key = 1;
  std::string host = "127.0.0.1";
  std::uint64_t interval_ms = 1000;
  double duration_s = 0;  // 0: until SIGINT/SIGTERM
  std::uint64_t ramp_ms = 0;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "baseline: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage(const char* bad) {
  std::fprintf(stderr,
               "baseline: bad argument '%s'\nusage: baseline [--server] --sessions N --port P [--threads T] "
               "[--key K] [--host A] [--interval MS] [--duration S]\n",
               bad);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--server") {
      o.server = true;
      continue;
    }
    if (i + 1 >= argc) usage(argv[i]);
    const char* v = argv[++i];
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    const bool numeric = errno == 0 && end != v && *end == '\0';
    if (a == "--host") o.host = v;
    else if (a == "--duration") o.duration_s = std::atof(v);
    else if (!numeric) usage(v);
    else if (a == "--sessions") o.sessions = static_cast<unsigned>(n);
    else if (a == "--port") o.port = static_cast<unsigned>(n);
    else if (a == "--threads") o.threads = static_cast<unsigned>(n);
    else if (a == "--key") o.key = n;
    else if (a == "--interval") o.interval_ms = n;
    else if (a == "--ramp") o.ramp_ms = n;
    else usage(argv[i - 1]);
  }
  if (o.sessions == 0 || o.threads == 0 || o.interval_ms == 0 || o.port + o.sessions - 1 > 65535) usage("range");
  return o;
}

std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Counters of one thread: only that thread writes them (relaxed load + store),
// the main thread reads them.
struct alignas(64) Counters {
  std::atomic<std::uint64_t> a{0};  // client: sent     server: received
  std::atomic<std::uint64_t> b{0};  // client: received server: answered
  std::atomic<std::uint64_t> c{0};  // client: lost     server: dropped (size or key)
  std::atomic<std::uint64_t> d{0};  // errors of sendto/recvfrom (other than EAGAIN)
};
inline void bump(std::atomic<std::uint64_t>& n) { n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

// The receive buffer the server sockets ask for, as quorvex's bouncers do
// (the kernel caps it at net.core.rmem_max).
constexpr int server_receive_buffer = 4 << 20;

int udp_socket(const sockaddr_in& local, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (receive_buffer > 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("bind");
  return fd;
}

sockaddr_in address(const std::string& host, unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) usage(host.c_str());
  return a;
}

void add_to_epoll(int ep, int fd, void* data) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = data;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
}

// ---------------------------------------------------------------- server

void serve(std::vector<int> fds, std::uint16_t first_port, std::uint16_t last_port, std::uint64_t key,
           Counters& counters) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail("epoll_create1");
  for (int& fd : fds) add_to_epoll(ep, fd, &fd);
  std::uint8_t buf[wire_size];
  epoll_event events[max_events];
  for (;;) {
    const int n = epoll_wait(ep, events, max_events, -1);
    for (int e = 0; e < n; ++e) {
      const int fd = *static_cast<int*>(events[e].data.ptr);
      for (;;) {  // edge-triggered: drain the socket
        sockaddr_in src;
        socklen_t src_len = sizeof src;
        const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &src_len);
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno != EINTR) bump(counters.d);
          continue;
        }
        bump(counters.a);
        if (got != static_cast<ssize_t>(wire_size) || get_be64(buf + 8) != key) {
          bump(counters.c);
          continue;
        }
        const std::uint16_t ports[2] = {htons(first_port), htons(last_port)};
        std::memcpy(buf + 24, ports, 4);
        if (sendto(fd, buf, wire_size, 0, reinterpret_cast<sockaddr*>(&src), src_len) < 0) bump(counters.d);
        bump(counters.b);
      }
    }
  }
}

// ---------------------------------------------------------------- client

struct Walker {
  int fd = -1;
  std::uint32_t index = 0;  // position in the target list of the tracer in flight
  std::uint64_t seq = 0;
  std::uint64_t payload = 0;
  std::int64_t deadline = 0;
  std::int64_t start = 0;  // when the first tracer goes out
  Walker* prev = nullptr;  // deadline list (FIFO: every deadline is send time + 1 s)
  Walker* next = nullptr;
};

struct DeadlineList {
  Walker* head = nullptr;
  Walker* tail = nullptr;
  void push(Walker* w) {
    w->prev = tail;
    w->next = nullptr;
    (tail ? tail->next : head) = w;
    tail = w;
  }
  void remove(Walker* w) {
    (w->prev ? w->prev->next : head) = w->next;
    (w->next ? w->next->prev : tail) = w->prev;
    w->prev = w->next = nullptr;
  }
};

class WalkerThread {
 public:
  WalkerThread(std::vector<Walker*> walkers, const std::vector<sockaddr_in>& targets, std::uint64_t key,
               Counters& counters)
      : walkers_(std::move(walkers)), targets_(targets), key_(key), counters_(counters) {}

  void run() {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) fail("epoll_create1");
    for (Walker* w : walkers_) add_to_epoll(ep, w->fd, w);
    std::size_t started = 0;
    epoll_event events[max_events];
    for (;;) {
      std::int64_t now = now_ns();
      while (started < walkers_.size() && walkers_[started]->start <= now) send_tracer(walkers_[started++], now);
      int timeout = -1;
      std::int64_t wake = INT64_MAX;
      if (deadlines_.head) wake = deadlines_.head->deadline;
      if (started < walkers_.size()) wake = std::min(wake, walkers_[started]->start);
      if (wake != INT64_MAX) {
        const std::int64_t left = wake - now;
        timeout = left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
      }
      const int n = epoll_wait(ep, events, max_events, timeout);
      for (int e = 0; e < n; ++e) receive(static_cast<Walker*>(events[e].data.ptr));
      now = now_ns();
      while (deadlines_.head && deadlines_.head->deadline <= now) {
        Walker* w = deadlines_.head;
        bump(counters_.c);
        deadlines_.remove(w);
        advance(w);
        send_tracer(w, now);
      }
    }
  }

 private:
  void advance(Walker* w) {
    if (++w->index == targets_.size()) w->index = 0;
  }

  void send_tracer(Walker* w, std::int64_t now) {
    std::uint8_t out[wire_size] = {};
    ++w->seq;
    put_be64(out, w->seq);
    put_be64(out + 8, key_);
    put_be64(out + 16, w->payload);
    const sockaddr_in& to = targets_[w->index];
    if (sendto(w->fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      bump(counters_.d);  // counted nowhere else; the deadline below moves the walker on
    } else {
      bump(counters_.a);
    }
    w->deadline = now + reply_timeout_ns;
    deadlines_.push(w);
  }

  void receive(Walker* w) {
    for (;;) {  // edge-triggered: drain the socket
      std::uint8_t buf[wire_size];
      sockaddr_in src;
      socklen_t src_len = sizeof src;
      const ssize_t got = recvfrom(w->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &src_len);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno != EINTR) bump(counters_.d);
        continue;
      }
      const sockaddr_in& to = targets_[w->index];
      if (src_len != sizeof src || src.sin_port != to.sin_port || src.sin_addr.s_addr != to.sin_addr.s_addr)
        continue;  // another address
      if (got != static_cast<ssize_t>(wire_size) || get_be64(buf) != w->seq || get_be64(buf + 8) != key_ ||
          get_be64(buf + 16) != w->payload)
        continue;  // not the answer to the tracer in flight
      bump(counters_.b);
      deadlines_.remove(w);
      advance(w);
      send_tracer(w, now_ns());
    }
  }

  std::vector<Walker*> walkers_;
  const std::vector<sockaddr_in>& targets_;
  std::uint64_t key_;
  Counters& counters_;
  DeadlineList deadlines_;
};

// ---------------------------------------------------------------- main

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void print_line(const Options& o, const Counters& sum, bool total) {
  char line[256];
  int len;
  if (o.server) {
    len = std::snprintf(line, sizeof line, "{\"pkts_rcvd\":%llu,\"pkts_sent\":%llu,\"dropped\":%llu,\"errors\":%llu%s}\n",
                        static_cast<unsigned long long>(sum.a.load()), static_cast<unsigned long long>(sum.b.load()),
                        static_cast<unsigned long long>(sum.c.load()), static_cast<unsigned long long>(sum.d.load()),
                        total ? ",\"total\":true" : "");
  } else {
    len = std::snprintf(line, sizeof line, "{\"pkts_sent\":%llu,\"pkts_rcvd\":%llu,\"pkts_lost\":%llu,\"errors\":%llu%s}\n",
                        static_cast<unsigned long long>(sum.a.load()), static_cast<unsigned long long>(sum.b.load()),
                        static_cast<unsigned long long>(sum.c.load()), static_cast<unsigned long long>(sum.d.load()),
                        total ? ",\"total\":true" : "");
  }
  if (write(STDOUT_FILENO, line, static_cast<std::size_t>(len)) < 0) std::_Exit(1);
}

void sum_into(const std::vector<Counters>& all, Counters& sum) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  for (const Counters& k : all) {
    a += k.a.load(std::memory_order_relaxed);
    b += k.b.load(std::memory_order_relaxed);
    c += k.c.load(std::memory_order_relaxed);
    d += k.d.load(std::memory_order_relaxed);
  }
  sum.a = a, sum.b = b, sum.c = c, sum.d = d;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  raise_open_file_limit();
  // Only the main thread takes the stop signals (the workers inherit the mask).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<Counters> counters(o.threads);
  std::vector<std::vector<int>> server_fds(o.threads);
  std::vector<Walker> walkers(o.server ? 0 : o.sessions);
  std::vector<sockaddr_in> targets;
  std::vector<std::vector<Walker*>> walker_sets(o.threads);
  for (unsigned i = 0; i < o.sessions; ++i) {
    if (o.server) {
      server_fds[i % o.threads].push_back(udp_socket(address(o.host, o.port + i), server_receive_buffer));
    } else {
      targets.push_back(address(o.host, o.port + i));
      Walker& w = walkers[i];
      w.fd = udp_socket(address("0.0.0.0", 0));
      if (getrandom(&w.payload, sizeof w.payload, 0) != sizeof w.payload) fail("getrandom");
      walker_sets[i % o.threads].push_back(&w);
      w.start = static_cast<std::int64_t>(o.ramp_ms * 1'000'000 * i / o.sessions);  // made absolute below
    }
  }
  const std::int64_t ramp_start = now_ns();
  for (Walker& w : walkers) w.start += ramp_start;
  std::vector<WalkerThread> walker_threads;
  walker_threads.reserve(o.threads);
  for (unsigned t = 0; t < o.threads; ++t) {
    if (o.server) {
      std::thread(serve, std::move(server_fds[t]), static_cast<std::uint16_t>(o.port),
                  static_cast<std::uint16_t>(o.port + o.sessions - 1), o.key, std::ref(counters[t]))
          .detach();
    } else {
      walker_threads.emplace_back(std::move(walker_sets[t]), targets, o.key, counters[t]);
      std::thread([&wt = walker_threads.back()] { wt.run(); }).detach();
    }
  }
  std::fprintf(stderr, "baseline: %s ready: %u sessions on ports %u-%u, %u threads\n", o.server ? "server" : "client",
               o.sessions, o.port, o.port + o.sessions - 1, o.threads);

  // Reports every interval, on the monotonic clock; stop at the duration or signal.
  const std::int64_t start = now_ns();
  const std::int64_t interval = static_cast<std::int64_t>(o.interval_ms) * 1'000'000;
  const std::int64_t stop_at = o.duration_s > 0 ? start + static_cast<std::int64_t>(o.duration_s * 1e9) : INT64_MAX;
  std::int64_t next_report = start + interval;
  Counters previous, current, diff;
  for (;;) {
    const std::int64_t now = now_ns();
    if (now >= stop_at) break;
    if (now >= next_report) {
      sum_into(counters, current);
      diff.a = current.a - previous.a, diff.b = current.b - previous.b;
      diff.c = current.c - previous.c, diff.d = current.d - previous.d;
      previous.a = current.a.load(), previous.b = current.b.load();
      previous.c = current.c.load(), previous.d = current.d.load();
      print_line(o, diff, false);
      next_report += interval;
      continue;
    }
    const std::int64_t wait = std::min(next_report, stop_at) - now;
    const timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    if (sigtimedwait(&stop_signals, nullptr, &ts) > 0) break;
  }
  sum_into(counters, current);
  print_line(o, current, true);
  std::_Exit(0);
}
