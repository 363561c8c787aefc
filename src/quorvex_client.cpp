/*
 * Gives start_client a coroutine body that ignores its arguments and finishes immediately.
 */
#include "quorvex_client.hpp"

namespace quorvex::quorvex_client {

boost::asio::awaitable<void> start_client(std::string, std::uint16_t, std::uint16_t, std::uint64_t, cli::OutputMode,
                                          cli::ClientMode, std::uint64_t) {
  co_return;
}

}  // namespace quorvex::quorvex_client
