/*
 * Opens outgoing TCP connections on sockets created with SOCK_CLOEXEC, and decides whether a
 * connection or TLS error means memory ran out. connect_closed_on_exec makes a fresh descriptor
 * for each resolved endpoint in turn; the note_memory_error overloads bring error codes and
 * exceptions to one test and record each hit with note_memory_failure.
 */
#include "relay/src/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "relay/src/lib.hpp"

namespace lorquin {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

asio::awaitable<error_code> connect_closed_on_exec(tcp::socket& socket, const tcp::resolver::results_type& endpoints) {
  // Starts as host_not_found so an empty endpoint list returns that; each failed attempt
  // overwrites it.
  error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    error_code ignored;
    // The previous attempt's descriptor is released first, because assign refuses a socket that is
    // already open.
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

namespace {

bool memory_errno(int err) { return err == ENOMEM || err == ENOBUFS; }

bool is_memory_error(const boost::system::error_code& ec) {
  if (!ec) return false;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return memory_errno(ec.value());
  // Asio keeps OpenSSL's packed error code; a system error inside it carries
  // the errno (OpenSSL 3's ERR_SYSTEM_ERROR), any other the library's reason.
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    // Widening through unsigned int keeps the bit pattern of a negative value instead of
    // sign-extending it into unsigned long.
    const auto packed = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    if (ERR_SYSTEM_ERROR(packed)) return memory_errno(ERR_GET_REASON(packed));
    return ERR_GET_REASON(packed) == ERR_R_MALLOC_FAILURE;
  }
  return false;
}

}  // namespace

bool note_memory_error(const boost::system::error_code& ec) noexcept {
  if (!is_memory_error(ec)) return false;
  note_memory_failure();
  return true;
}

bool note_memory_error(const std::exception& error) noexcept {
  if (const auto* boost_error = dynamic_cast<const boost::system::system_error*>(&error))
    return note_memory_error(boost_error->code());
  if (const auto* std_error = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_code& code = std_error->code();
    // Only system or generic codes are read as errno values; a code of any other category gives
    // false.
    if (code.category() != std::system_category() && code.category() != std::generic_category()) return false;
    return note_memory_error(boost::system::error_code(code.value(), boost::system::system_category()));
  }
  return false;
}

}  // namespace lorquin
