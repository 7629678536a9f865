/*
 * Checks that note_memory_error recognises memory exhaustion however it reaches a connection. That
 * covers an errno in the system or generic category, Asio's resolver code, an OpenSSL code in
 * Asio's TLS category, and a thrown system_error from Boost or the standard library. Each case
 * reads memory_failures before and after the call, so only the change is checked: one for a memory
 * error and zero otherwise.
 */
#include "relay/src/sockets.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "relay/src/lib.hpp"

namespace lorquin {
namespace {

// An OpenSSL error as Asio's TLS stream carries it.
boost::system::error_code ssl_error(unsigned long packed) {
  // Asio's TLS category carries the packed OpenSSL value as its int code, so the helper builds the
  // error the same way.
  return {static_cast<int>(packed), boost::asio::error::get_ssl_category()};
}

// Every error a connection can meet that means this machine's memory ran out
// is counted as such, and nothing else is: the request or link it ends is
// then said as "out of memory", never as the network's failure.
TEST(MemoryErrors, CountedWhateverLayerGaveThem) {
  struct Case {
    const char* name;
    boost::system::error_code ec;
    bool memory;
  };
  // Near misses sit next to each hit and must not be counted: EAGAIN and ECONNRESET from the
  // system, ECONNRESET packed with ERR_SYSTEM_FLAG, a certificate failure and a truncated stream.
  const Case cases[] = {
      {"socket() ENOMEM", {ENOMEM, boost::system::system_category()}, true},
      {"send ENOBUFS", {ENOBUFS, boost::system::system_category()}, true},
      {"generic ENOMEM", {ENOMEM, boost::system::generic_category()}, true},
      {"lookup EAI_MEMORY", boost::asio::error::no_memory, true},
      {"TLS allocation", ssl_error(ERR_PACK(ERR_LIB_SSL, 0, ERR_R_MALLOC_FAILURE)), true},
      {"TLS system ENOMEM", ssl_error(ERR_SYSTEM_FLAG | ENOMEM), true},
      {"no error", {}, false},
      {"refused", {ECONNREFUSED, boost::system::system_category()}, false},
      {"reset", boost::asio::error::connection_reset, false},
      {"EAGAIN", {EAGAIN, boost::system::system_category()}, false},
      {"TLS certificate", ssl_error(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)), false},
      {"TLS system ECONNRESET", ssl_error(ERR_SYSTEM_FLAG | ECONNRESET), false},
      {"end of stream", boost::asio::error::eof, false},
      {"truncated TLS", boost::asio::ssl::error::stream_truncated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = memory_failures();
    // One call both returns the verdict and raises the counter.
    EXPECT_EQ(note_memory_error(c.ec), c.memory);
    EXPECT_EQ(memory_failures() - before, c.memory ? 1u : 0u);
  }
}

TEST(MemoryErrors, ThrownBySystemCallsCountedToo) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool memory;
  };
  // EMFILE, running out of descriptors, is exhaustion of something other than memory and must not
  // count.
  const Case cases[] = {
      {"Asio's ENOMEM",
       std::make_exception_ptr(boost::system::system_error(boost::system::error_code(ENOMEM, boost::system::system_category()))), true},
      {"the standard's ENOBUFS", std::make_exception_ptr(std::system_error(ENOBUFS, std::system_category())), true},
      {"Asio's EMFILE",
       std::make_exception_ptr(boost::system::system_error(boost::system::error_code(EMFILE, boost::system::system_category()))), false},
      {"another exception", std::make_exception_ptr(std::runtime_error("x")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = memory_failures();
    try {
      // Rethrowing gives a live exception caught only as std::exception, so note_memory_error sees
      // the base class and must find the error code itself.
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(note_memory_error(error), c.memory);
    }
    EXPECT_EQ(memory_failures() - before, c.memory ? 1u : 0u);
  }
}

}  // namespace
}  // namespace lorquin
