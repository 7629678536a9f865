#pragma once
// TCP connections whose sockets are close-on-exec. Asio opens its sockets
// without the flag, so a program that another thread starts while a
// connection is open would hold it; the HTTPS helpers and the relay link
// connect through here instead. For the .cpp files that use Asio only.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace lorquin {

// Connects `socket` to the first of `endpoints` that answers, each attempt on
// a new socket opened with SOCK_CLOEXEC, and stops as soon as the socket is
// closed under it (a deadline that ended the connect). The error of the last
// attempt, or host_not_found when there was none.
boost::asio::awaitable<boost::system::error_code> connect_closed_on_exec(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace lorquin
