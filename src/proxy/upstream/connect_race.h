// Connecting to an upstream: the guarded resolution, then one address family after the other, the
// second starting early when the first is slow. Private to the upstream client.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/errors.h"
#include "proxy/guard/netguard_async.h"
#include "proxy/limits.h"

namespace qb::upstream {

// A connected socket to host (a name or an address literal) and port: the addresses of the
// family the answer names first are tried one after the other, each with its share of
// connect_timeout; the other family starts after fallback_delay, or at once when the first is
// over. Failures are QB-5070 errors in the words of the last failure.
boost::asio::awaitable<ProxyResult<boost::asio::ip::tcp::socket>> connect_tcp(const GuardedResolver& resolver,
                                                                              const UpstreamLimits& limits,
                                                                              std::string host, std::uint16_t port);

}  // namespace qb::upstream
