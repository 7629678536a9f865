#include "relay/src/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lorquin {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

asio::awaitable<error_code> connect_closed_on_exec(tcp::socket& socket, const tcp::resolver::results_type& endpoints) {
  error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    error_code ignored;
    socket.close(ignored);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, endpoint.protocol().protocol());
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;
    // Closed meanwhile: the connect was ended, not refused; no other address is tried.
    if (!socket.is_open()) {
      ec = asio::error::operation_aborted;
      break;
    }
  }
  co_return ec;
}

}  // namespace lorquin
