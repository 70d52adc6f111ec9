// Gathers the shared state of "serve" from its parts (semaphores, the upstream client, the tunnel's
// TLS and the request service over the vault client), and the one task each connection runs: the
// CONNECT front, then the tunnel.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/async_semaphore.h"
#include "core/errors.h"
#include "core/runtime.h"
#include "crypto/secret.h"
#include "proxy/proxy_state.h"
#include "tls/platform_roots.h"

namespace qb {

class VaultClient;

struct ProxyParts {
  SecretString expected_proxy_auth;
  bool allow_private = false;
  std::shared_ptr<CaState> ca;
  std::shared_ptr<VaultClient> vault;
  std::vector<DerCert> upstream_roots;
  ProxyLimits limits;
};

// Fails only when a TLS context cannot be built.
ProxyResult<std::shared_ptr<ProxyState>> build_proxy_state(Runtime& rt, ProxyParts parts);

// One connection of serve (the accept loop's task): the CONNECT front, then, once confirmed, the
// tunnel on the same stream with the tunnel slot held. Its error goes to standard error as one
// sanitised line; the stream is closed and every permit released on return.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket stream,
                                              std::shared_ptr<const ProxyState> state,
                                              SemaphorePermit connection_permit);

}  // namespace qb
