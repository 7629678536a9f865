#pragma once
// TCP connections whose sockets are close-on-exec. Asio opens its sockets
// without the flag, so a program that another thread starts while a
// connection is open would hold it; the HTTPS helpers and the relay link
// connect through here instead. Also what a connection's error says of this
// machine's memory. For the .cpp files that use Asio only.
#include <exception>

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

// True when `ec` says this machine's memory ran out rather than the network
// failed: ENOMEM or ENOBUFS from the system (a socket, a buffer, an address
// lookup's EAI_MEMORY), or an allocation OpenSSL could not make during a
// handshake. Such an error is counted (note_memory_failure, relay/src/lib.hpp),
// so that the request or link it ends is said as "out of memory", whatever
// words ("Network Error", "relay not reachable (...)") the step gives it.
//   ENOMEM -> true (counted)     ECONNREFUSED -> false     no error -> false
bool note_memory_error(const boost::system::error_code& ec) noexcept;
// The same for an exception Asio or Beast threw (an event descriptor, a
// socket that could not be made): true, and counted, when its code is one.
bool note_memory_error(const std::exception& error) noexcept;

}  // namespace lorquin
