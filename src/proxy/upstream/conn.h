// One upstream connection, and the words of its failures. Private to the upstream client: shared
// by its pool, its connect race and its exchange.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "tls/tls_stream.h"

namespace qb::upstream {

struct Conn {
  Conn(boost::asio::ip::tcp::socket sock, SSL_CTX* ctx, std::string k, ManualClock* clock)
      : tls(std::move(sock), ctx), idle_timer(tls.get_executor(), clock), key(std::move(k)) {
    tls.set_read_buffer(kReadBuffer);
  }
  // A body comes down in reads of up to four records, each piece one write to the agent.
  static constexpr std::size_t kReadBuffer = 4 * (16 * 1024 + 256);
  TlsStream tls;
  // While pooled: fires at the end of the idle time.
  ClockTimer idle_timer;
  boost::beast::flat_buffer buf;
  std::string key;
  SteadyTime idle_since;
  std::uint64_t pool_id = 0;  // changes with each stay in the pool
};

// A connection on which the server said anything no request asked for (stray bytes, a
// close_notify, a FIN) or that failed carries no further request: bytes already read in would
// be taken for the next response, whoever sent that request. They may wait in the parser's
// buffer, in the stream's stage or OpenSSL's buffers (records read ahead, decrypted or not) or
// in the socket. (In pool.cpp.)
bool still_quiet(Conn& c);

// Every failure of the exchange before a response is reported as QB-5070 with the words here.
inline ProxyError upstream_error(std::string words) { return ProxyError(codes::QB_5070, std::move(words)); }

// The words of a failed read or write on the connection.
inline std::string err_text(const boost::system::error_code& ec) {
  if (ec == boost::asio::ssl::error::stream_truncated)
    return "stream truncated (connection closed without close_notify)";
  return ec.message();
}

}  // namespace qb::upstream
