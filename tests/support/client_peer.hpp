// A stand-in server for client tests: UDP sockets on a block of consecutive
// loopback ports, run on a thread of their own, that record every datagram
// and answer as the test's policy says (answer like a bouncer, drop, answer
// wrongly, or send from another port).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tracer/tracer.hpp"

namespace quorvex::test {

using udp = boost::asio::ip::udp;

struct PeerDatagram {
  std::size_t index = 0;  // which socket of the block received it
  std::uint16_t port = 0;  // its port
  udp::endpoint source;
  std::vector<std::uint8_t> bytes;  // as received, up to 64 bytes
  std::optional<tracer::Tracer> tracer;  // when exactly 28 bytes
};

// One datagram to send back to the source of the datagram being handled,
// from the socket `from_index` of the block.
struct PeerReply {
  std::size_t from_index = 0;
  std::vector<std::uint8_t> bytes;
};

class PeerServer;

// Decides the replies to one datagram. Runs on the peer's thread only, so it
// may keep state of its own without locks.
using PeerPolicy = std::function<std::vector<PeerReply>(const PeerDatagram&, const PeerServer&)>;

// Answers everything like a bouncer.
std::vector<PeerReply> bounce_all(const PeerDatagram& datagram, const PeerServer& peer);

class PeerServer {
 public:
  // Binds `ports` consecutive ports of 127.0.0.1 starting at `base_port`, or at
  // a free block found by trying when `base_port` is 0, and starts answering.
  PeerServer(std::size_t ports, PeerPolicy policy, std::uint16_t base_port = 0);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::uint16_t first_port() const { return first_port_; }
  std::uint16_t last_port() const { return static_cast<std::uint16_t>(first_port_ + sockets_.size() - 1); }

  // Datagrams received so far (a count readable while running).
  std::size_t received_count() const { return received_count_.load(); }
  // Stops the thread; afterwards received() may be read.
  void stop();
  const std::vector<PeerDatagram>& received() const { return received_; }

  // The answer a bouncer of range first..last gives to `datagram`: its first
  // 24 bytes and the two ports, from the socket that received it.
  PeerReply bounce(const PeerDatagram& datagram) const;

  // A base port with `ports` free consecutive loopback ports (at the moment
  // of the call).
  static std::uint16_t find_free_block(std::size_t ports);

 private:
  void receive_loop(std::size_t index);

  boost::asio::io_context context_{1};
  std::vector<std::unique_ptr<udp::socket>> sockets_;
  std::uint16_t first_port_ = 0;
  PeerPolicy policy_;
  std::vector<PeerDatagram> received_;
  std::atomic<std::size_t> received_count_{0};
  std::thread thread_;
};

// The wire bytes of a record.
std::vector<std::uint8_t> wire(const tracer::Tracer& record);

}  // namespace quorvex::test
