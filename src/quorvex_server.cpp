/*
 * Defines the server's mode task, a coroutine that ignores every argument and completes at once.
 */
#include "quorvex_server.hpp"

namespace quorvex::quorvex_server {

boost::asio::awaitable<void> start_server(std::string, std::uint64_t, std::uint64_t, std::uint16_t, std::uint16_t,
                                          cli::OutputMode) {
  co_return;
}

}  // namespace quorvex::quorvex_server
