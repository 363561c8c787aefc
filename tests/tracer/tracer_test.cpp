/*
 * Tests Tracer's 28-byte wire form and its payload draws with GoogleTest. The wire tests check
 * field order and byte order, round trips in both directions including full-width, all-zero and
 * reversed-port values, and that from_bytes rejects lengths on either side of 28. The payload
 * tests check that for_key and generate_random_payload change only the payload and that separate
 * threads get distinct first draws.
 */
#include "tracer/tracer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace quorvex::tracer {
namespace {

// Narrows each int to a byte so expected tables can be written as plain hex literals.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Layout checked: seq at offset 0, key at 8, payload at 16, first_port at 24, last_port at 26,
// each most significant byte first; decoding the table back checks the other direction.
TEST(TracerWire, EncodesEveryFieldBigEndianAtItsOffset) {
  const Tracer tracer{.seq = 1, .key = 0x0102030405060708, .payload = 3, .first_port = 6000, .last_port = 6009};
  const auto expected = bytes_of({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,    // seq
                                  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,    // key
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,    // payload
                                  0x17, 0x70,                                        // first_port
                                  0x17, 0x79});                                      // last_port
  const WireBytes bytes = tracer.to_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(Tracer::from_bytes(expected), tracer);
}

// Every field has its top bit set, so any narrowing or sign-extending step in either direction
// would change a value.
TEST(TracerWire, DecodesFullWidthValues) {
  const Tracer tracer{.seq = 0xfedcba9876543210,
                      .key = 0xffffffffffffffff,
                      .payload = 0x8000000000000001,
                      .first_port = 0xffff,
                      .last_port = 0x8001};
  EXPECT_EQ(Tracer::from_bytes(tracer.to_bytes()), tracer);
}

TEST(TracerWire, ZeroBytesDecodeToAllZeroFields) {
  const WireBytes zeros{};
  // Equality with Tracer{} requires a default-constructed record to be all zero.
  EXPECT_EQ(Tracer::from_bytes(zeros), Tracer{});
}

TEST(TracerWire, AnyTwentyEightBytesSurviveDecodeAndEncode) {
  WireBytes ascending;
  std::iota(ascending.begin(), ascending.end(), std::uint8_t{0xe0});  // wraps past 0xff
  WireBytes ones;
  ones.fill(0xff);
  WireBytes mixed;
  // Truncated to a byte: i = 7 gives 270, stored as 14.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (const WireBytes& input : {ascending, ones, mixed}) {
    const auto record = Tracer::from_bytes(input);
    ASSERT_TRUE(record.has_value());
    // Any 28 bytes decode, since no field value is rejected, and re-encode unchanged.
    EXPECT_EQ(record->to_bytes(), input);
  }
}

// from_bytes does not require first_port <= last_port.
TEST(TracerWire, FirstPortAboveLastPortDecodes) {
  const Tracer tracer{.seq = 9, .key = 4, .payload = 5, .first_port = 6009, .last_port = 6000};
  const auto record = Tracer::from_bytes(tracer.to_bytes());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->first_port, 6009);
  EXPECT_EQ(record->last_port, 6000);
}

TEST(TracerWire, EveryOtherLengthIsInvalidSize) {
  EXPECT_EQ(invalid_size, "Invalid size");
  // Every span views the same 64-byte buffer, so only the length differs between cases.
  const std::vector<std::uint8_t> plenty(64, 0);
  for (std::size_t length : {0, 1, 27, 29, 40, 64}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Tracer::from_bytes(std::span(plenty.data(), length)), std::nullopt);
  }
}

TEST(TracerPayload, ForKeyMakesAClientRecord) {
  // The payload is not checked here; the thread test below reads it as a fresh draw.
  const Tracer tracer = Tracer::for_key(0xabcdef);
  EXPECT_EQ(tracer.seq, 0u);
  EXPECT_EQ(tracer.key, 0xabcdefu);
  EXPECT_EQ(tracer.first_port, 0);
  EXPECT_EQ(tracer.last_port, 0);
}

TEST(TracerPayload, EachDrawChangesOnlyThePayload) {
  Tracer tracer{.seq = 7, .key = 8, .payload = 0, .first_port = 1, .last_port = 2};
  std::set<std::uint64_t> payloads;
  for (int draw = 0; draw < 1000; ++draw) {  // crosses several generator blocks
    tracer.generate_random_payload();
    payloads.insert(tracer.payload);
  }
  // 1000 draws of 64 bits: a repeat would mean a broken generator.
  EXPECT_EQ(payloads.size(), 1000u);
  EXPECT_EQ(tracer.seq, 7u);
  EXPECT_EQ(tracer.key, 8u);
  EXPECT_EQ(tracer.first_port, 1);
  EXPECT_EQ(tracer.last_port, 2);
}

TEST(TracerPayload, ThreadsDrawFromGeneratorsOfTheirOwn) {
  // Each thread seeds its own generator from the kernel: the first draws of
  // fresh threads must all differ (a fixed seed would repeat them).
  std::vector<std::uint64_t> first_draws(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and all are joined before the set is built.
  for (auto& draw : first_draws) threads.emplace_back([&draw] { draw = Tracer::for_key(1).payload; });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::uint64_t>(first_draws.begin(), first_draws.end()).size(), first_draws.size());
}

}  // namespace
}  // namespace quorvex::tracer
