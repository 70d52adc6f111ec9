// The CONNECT front: one accepted connection from its first byte to "200 Connection Established"
// (head, proxy authentication, tunnel slot, guard on literal targets).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/async_semaphore.h"
#include "core/errors.h"
#include "crypto/secret.h"
#include "proxy/http/authority.h"
#include "proxy/proxy_state.h"

namespace qb {

inline constexpr std::size_t PREAMBLE_INITIAL_CAPACITY = 256;
inline constexpr std::size_t PREAMBLE_READ_SIZE = 512;
inline constexpr std::size_t MAX_PREAMBLE_BYTES = 8192;

inline constexpr std::string_view REPLY_200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view REPLY_407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"quorbelt\"\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n\r\n";
inline constexpr std::string_view REPLY_403 =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view REPLY_503 =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

struct ConnectRequest {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 443;
  std::optional<std::string> proxy_authorization;  // the last such header, trimmed
  std::string leftover;                            // bytes read after the head
};

// One past the first CR LF CR LF in buf, if there is one.
std::optional<std::size_t> find_head_end(std::string_view buf);

// Parses a complete head (ending in CR LF CR LF); leftover stays empty. Errors are QB-5071.
ProxyResult<ConnectRequest> parse_connect_head(std::string_view head);

// "Basic " and the base64 of "quorbelt:{token}": the Proxy-Authorization value clients send.
SecretString proxy_auth_value(std::string_view token);

// Whether the presented value is the expected one; the whole value is compared, in constant time
// for equal lengths. An empty expected value lets nothing through.
bool proxy_auth_accepted(const std::optional<std::string>& presented, const SecretString& expected);

enum class TargetVerdict {
  Allowed,
  Malformed,       // could not be a host name or IP literal
  BlockedLiteral,  // a blocked IP literal, or holds '%' (only without the private-network opt-in)
};

// The guard on a CONNECT host before the tunnel opens. Host names are not resolved here.
TargetVerdict check_connect_target(std::string_view host, bool allow_private);

// A CONNECT answered with 200: the target, the bytes read after the head, and the tunnel slot the
// connection keeps until its tunnel ends.
struct ConfirmedConnect {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 443;
  std::string leftover;
  SemaphorePermit slot;
};

// Reads and parses the head within the deadline.
boost::asio::awaitable<ProxyResult<ConnectRequest>> read_connect_preamble(boost::asio::ip::tcp::socket& stream,
                                                                          std::chrono::milliseconds deadline);

// One connection up to its 200: the confirmed CONNECT, or none when it was refused with an answer
// (407, 503, 403). The connection permit goes once a tunnel slot is held, and on every way out.
boost::asio::awaitable<ProxyResult<std::optional<ConfirmedConnect>>> handle_connection(
    boost::asio::ip::tcp::socket& stream, const ProxyState& state, SemaphorePermit connection_permit);

}  // namespace qb
