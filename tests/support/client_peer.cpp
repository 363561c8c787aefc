/*
 * Serves a block of UDP sockets bound to consecutive loopback ports from one io_context, run by a
 * thread of its own. The constructor binds the block, either at the given base or at random bases
 * until one binds whole, then queues one receive per socket and only then starts the thread. Each
 * finished receive builds a PeerDatagram, asks the policy for replies, sends them to the
 * datagram's source from the sockets they name, records the datagram and receives again.
 * received_count() is atomic and may be read at any time, while received() is read after stop()
 * has joined the thread.
 */
#include "support/client_peer.hpp"

#include <array>
#include <random>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace quorvex::test {

namespace asio = boost::asio;

namespace {

constexpr std::size_t peer_buffer_size = 64;
constexpr int bind_attempts = 64;

// All or nothing: at the first socket that fails to open or bind, clearing the vector closes every
// socket already bound and false is returned, so a partly bound block never remains.
bool bind_block(asio::io_context& context, std::uint16_t base, std::size_t ports,
                std::vector<std::unique_ptr<udp::socket>>& sockets) {
  sockets.clear();
  for (std::size_t i = 0; i < ports; ++i) {
    auto socket = std::make_unique<udp::socket>(context);
    boost::system::error_code error;
    socket->open(udp::v4(), error);
    if (!error)
      socket->bind(udp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(base + i)), error);
    if (error) {
      sockets.clear();
      return false;
    }
    sockets.push_back(std::move(socket));
  }
  return true;
}

std::uint16_t random_base(std::size_t ports) {
  static std::mt19937 generator{std::random_device{}()};
  // The range is inclusive, so the last port of the block stays below 60000: for 4 ports the base
  // lies in 20000..59996.
  std::uniform_int_distribution<unsigned> pick(20000, static_cast<unsigned>(60000 - ports));
  return static_cast<std::uint16_t>(pick(generator));
}

}  // namespace

std::vector<std::uint8_t> wire(const tracer::Tracer& record) {
  const auto bytes = record.to_bytes();
  return {bytes.begin(), bytes.end()};
}

std::vector<PeerReply> bounce_all(const PeerDatagram& datagram, const PeerServer& peer) {
  return {peer.bounce(datagram)};
}

std::uint16_t PeerServer::find_free_block(std::size_t ports) {
  asio::io_context context;
  std::vector<std::unique_ptr<udp::socket>> sockets;
  for (int attempt = 0; attempt < bind_attempts; ++attempt) {
    const std::uint16_t base = random_base(ports);
    // The sockets bound here are closed when the function returns, so the block is free again for
    // the caller, though another process may take it in between.
    if (bind_block(context, base, ports, sockets)) return base;
  }
  throw std::runtime_error("no free block of loopback ports");
}

PeerServer::PeerServer(std::size_t ports, PeerPolicy policy, std::uint16_t base_port) : policy_(std::move(policy)) {
  if (base_port != 0) {
    if (!bind_block(context_, base_port, ports, sockets_)) throw std::runtime_error("cannot bind the peer's ports");
    first_port_ = base_port;
  } else {
    // The loop stops at the first block that binds whole, since sockets_ is then non-empty; with
    // ports equal to 0 nothing is ever bound, so every attempt runs and the constructor throws.
    for (int attempt = 0; attempt < bind_attempts && sockets_.empty(); ++attempt) {
      const std::uint16_t base = random_base(ports);
      if (bind_block(context_, base, ports, sockets_)) first_port_ = base;
    }
    if (sockets_.empty()) throw std::runtime_error("no free block of loopback ports");
  }
  // Receives are queued before the thread starts so that run() has work and does not return at
  // once.
  for (std::size_t i = 0; i < sockets_.size(); ++i) receive_loop(i);
  thread_ = std::thread([this] { context_.run(); });
}

PeerServer::~PeerServer() { stop(); }

void PeerServer::stop() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

PeerReply PeerServer::bounce(const PeerDatagram& datagram) const {
  std::vector<std::uint8_t> bytes = datagram.bytes;
  // Cuts the datagram to 24 bytes, or pads a shorter one with zero bytes, then appends the first
  // and last port big-endian, 28 bytes in all.
  bytes.resize(24);
  const std::uint16_t ports[] = {first_port(), last_port()};
  for (std::uint16_t port : ports) {
    bytes.push_back(static_cast<std::uint8_t>(port >> 8));
    bytes.push_back(static_cast<std::uint8_t>(port & 0xff));
  }
  return {datagram.index, std::move(bytes)};
}

// One receive at a time per socket; the handler records the datagram, sends
// the policy's replies and receives again.
void PeerServer::receive_loop(std::size_t index) {
  // The buffer and endpoint are shared with the handler so that they live until the receive
  // completes, after this call has returned.
  auto buffer = std::make_shared<std::array<std::uint8_t, peer_buffer_size>>();
  auto source = std::make_shared<udp::endpoint>();
  sockets_[index]->async_receive_from(
      asio::buffer(*buffer), *source, [this, index, buffer, source](boost::system::error_code error, std::size_t n) {
        // An aborted receive ends this socket's loop without queuing another.
        if (error == asio::error::operation_aborted) return;
        if (!error) {
          PeerDatagram datagram;
          datagram.index = index;
          datagram.port = static_cast<std::uint16_t>(first_port_ + index);
          datagram.source = *source;
          // n is at most the buffer's 64 bytes, so a longer datagram is kept only up to that size.
          datagram.bytes.assign(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(n));
          datagram.tracer = tracer::Tracer::from_bytes(datagram.bytes);
          for (const PeerReply& reply : policy_(datagram, *this)) {
            boost::system::error_code ignored;
            sockets_.at(reply.from_index)->send_to(asio::buffer(reply.bytes), *source, 0, ignored);
          }
          received_.push_back(std::move(datagram));
          received_count_.fetch_add(1);
        }
        // Receives again after other errors too, so one failed receive does not silence the
        // socket.
        receive_loop(index);
      });
}

}  // namespace quorvex::test
