/*
 * Decides whether a pooled connection can carry another request, checking each layer where
 * unasked-for input could wait.
 */
#include "proxy/upstream/conn.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ssl/error.hpp>

namespace qb::upstream {

bool still_quiet(Conn& c) {
  // Bytes left in the parser's buffer would be read as the next response.
  if (!c.tls.next_layer().is_open() || c.buf.size() != 0) return false;
  SSL* ssl = c.tls.native_handle();
  if (!ssl || c.tls.input_pending() || SSL_pending(ssl) > 0 || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN))
    return false;
  char b;
  ssize_t r = ::recv(c.tls.next_layer().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only "would block" counts as quiet: r == 0 is a FIN, r == 1 is a stray byte, and any other
  // error is a failure.
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

ProxyError upstream_error(std::string words) { return ProxyError(codes::QB_5070, std::move(words)); }

std::string err_text(const boost::system::error_code& ec) {
  if (ec == boost::asio::ssl::error::stream_truncated)
    return "stream truncated (connection closed without close_notify)";
  return ec.message();
}

}  // namespace qb::upstream
