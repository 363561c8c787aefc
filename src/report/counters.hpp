// The counters of the two modes, a walker's and a bouncer's: each as the
// block (WalkerData, BouncerData) that its one task counts into and the
// aggregator reads, and as the record of a report (WalkerStats, BouncerStats):
// an increase stamped with its UTC time, or running totals without a
// timestamp. Each record's counters are listed once, in its for_each_counter,
// in declaration order (the order of a JSON report): summing, increases and
// the JSON line are loops over that list.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quorvex::report {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Timestamp utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

struct WalkerData {
  std::atomic<std::uint64_t> pkts_sent{0};
  std::atomic<std::uint64_t> pkts_rcvd{0};
  std::atomic<std::uint64_t> pkts_lost{0};
};

struct WalkerStats {
  std::optional<Timestamp> timestamp;
  std::uint64_t pkts_sent = 0;
  std::uint64_t pkts_rcvd = 0;
  std::uint64_t pkts_lost = 0;
};

struct BouncerData {
  std::atomic<std::uint64_t> pkts_rcvd{0};
  std::atomic<std::uint64_t> pkts_sent{0};
  std::atomic<std::uint64_t> invalid_key{0};
  std::atomic<std::uint64_t> decode_error{0};
  std::atomic<std::uint64_t> recv_error{0};
  std::atomic<std::uint64_t> send_error{0};
  std::atomic<std::uint64_t> icmp_port_unreachable{0};
  std::atomic<std::uint64_t> icmp_host_unreachable{0};
  std::atomic<std::uint64_t> icmp_network_unreachable{0};
};

struct BouncerStats {
  std::optional<Timestamp> timestamp;
  std::uint64_t pkts_rcvd = 0;
  std::uint64_t pkts_sent = 0;
  std::uint64_t invalid_key = 0;
  std::uint64_t decode_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t send_error = 0;
  std::uint64_t icmp_port_unreachable = 0;
  std::uint64_t icmp_host_unreachable = 0;
  std::uint64_t icmp_network_unreachable = 0;
};

template <typename Record>
concept WalkerRecord = std::same_as<std::remove_const_t<Record>, WalkerData> ||
                       std::same_as<std::remove_const_t<Record>, WalkerStats>;
template <typename Record>
concept BouncerRecord = std::same_as<std::remove_const_t<Record>, BouncerData> ||
                        std::same_as<std::remove_const_t<Record>, BouncerStats>;

// Calls `visit(name, record.counter...)` for each counter, in declaration
// order, with that counter of every record given (blocks and records of one
// mode, side by side): one record to read or print it, several to add one
// into another.
template <typename Visit, WalkerRecord... Records>
constexpr void for_each_counter(Visit&& visit, Records&... records) {
  visit("pkts_sent", records.pkts_sent...);
  visit("pkts_rcvd", records.pkts_rcvd...);
  visit("pkts_lost", records.pkts_lost...);
}

template <typename Visit, BouncerRecord... Records>
constexpr void for_each_counter(Visit&& visit, Records&... records) {
  visit("pkts_rcvd", records.pkts_rcvd...);
  visit("pkts_sent", records.pkts_sent...);
  visit("invalid_key", records.invalid_key...);
  visit("decode_error", records.decode_error...);
  visit("recv_error", records.recv_error...);
  visit("send_error", records.send_error...);
  visit("icmp_port_unreachable", records.icmp_port_unreachable...);
  visit("icmp_host_unreachable", records.icmp_host_unreachable...);
  visit("icmp_network_unreachable", records.icmp_network_unreachable...);
}

// Every counter is in its list (one left out would be neither summed nor
// reported), and a block holds the counters of its record.
template <typename Stats>
constexpr std::size_t listed_size() {
  Stats record{};
  std::size_t size = sizeof record.timestamp;
  for_each_counter([&](std::string_view, const std::uint64_t& counter) { size += sizeof counter; }, record);
  return size;
}
static_assert(listed_size<WalkerStats>() == sizeof(WalkerStats));
static_assert(listed_size<BouncerStats>() == sizeof(BouncerStats));
static_assert(sizeof(WalkerData) + sizeof(WalkerStats::timestamp) == sizeof(WalkerStats));
static_assert(sizeof(BouncerData) + sizeof(BouncerStats::timestamp) == sizeof(BouncerStats));

}  // namespace quorvex::report
