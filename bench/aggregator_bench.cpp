// The aggregator's tick at full size: one sweep over 65535 counter blocks
// (the most a run registers) and the report line, written to /dev/null.
// Reports the time per block and the heap allocations per tick, counted by
// a replaced global operator new; the tick path is meant to make none.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "report/aggregator.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// The replacements below pair operator new with malloc and operator delete
// with free; g++ takes the free() of memory from `new` for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace quorvex;
using namespace quorvex::aggregator;

constexpr std::size_t max_blocks = 65535;
// In a run every block is allocated between its task's other allocations
// (coroutine frame, socket), so blocks do not sit next to each other; a
// spacer between two blocks keeps the sweep from being kinder than that.
constexpr std::size_t spacer_bytes = 512;

template <typename Block>
std::vector<std::shared_ptr<Block>> make_blocks(std::vector<std::unique_ptr<char[]>>& spacers) {
  std::vector<std::shared_ptr<Block>> blocks;
  blocks.reserve(max_blocks);
  for (std::size_t i = 0; i < max_blocks; ++i) {
    blocks.push_back(std::make_shared<Block>());
    spacers.push_back(std::make_unique<char[]>(spacer_bytes));
  }
  return blocks;
}

// Standard output goes to /dev/null while the benchmark loop runs.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void report(benchmark::State& state, std::uint64_t allocations_in_loop) {
  const auto blocks = static_cast<double>(max_blocks);
  state.counters["per_block"] = benchmark::Counter(blocks * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_tick"] =
      static_cast<double>(allocations_in_loop) / static_cast<double>(state.iterations());
}

cli::OutputMode mode_of(const benchmark::State& state) { return static_cast<cli::OutputMode>(state.range(0)); }

void BM_WalkerTick(benchmark::State& state) {
  std::vector<std::unique_ptr<char[]>> spacers;
  const auto blocks = make_blocks<WalkerData>(spacers);
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i]->pkts_sent += i;
  WalkerStats totals;
  const cli::OutputMode mode = mode_of(state);
  QuietStdout quiet;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    blocks[0]->pkts_sent += 1;
    output_walker_stats(update_walker_interval(blocks, totals), mode);
  }
  report(state, allocations.load() - before);
}

void BM_BouncerTick(benchmark::State& state) {
  std::vector<std::unique_ptr<char[]>> spacers;
  const auto blocks = make_blocks<BouncerData>(spacers);
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i]->pkts_rcvd += i;
  BouncerStats totals;
  const cli::OutputMode mode = mode_of(state);
  QuietStdout quiet;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    blocks[0]->recv_error += 1;
    output_bouncer_stats(update_bouncer_interval(blocks, totals), mode);
  }
  report(state, allocations.load() - before);
}

// Argument: the output mode (0 standard, 1 verbose, 2 json).
BENCHMARK(BM_WalkerTick)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BouncerTick)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
