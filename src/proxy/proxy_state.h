// The state every connection of "serve" shares, read by the front and by the tunnel: built once,
// read-only afterwards except for the semaphores, the upstream pool and the CA's leaf cache.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "crypto/secret.h"
#include "proxy/limits.h"

namespace qb {

class AsyncSemaphore;
class BlockingPool;
class CaState;
class RequestService;
class TunnelTls;
class UpstreamClient;

inline constexpr std::size_t TUNNEL_SLOT_COUNT = 512;
inline constexpr std::size_t CONNECTION_PERMIT_COUNT = 64;

struct ProxyState {
  explicit ProxyState(SecretString proxy_auth) : expected_proxy_auth(std::move(proxy_auth)) {}

  // The whole expected Proxy-Authorization value ("Basic " and the credential); never empty.
  SecretString expected_proxy_auth;
  bool allow_private = false;
  std::shared_ptr<AsyncSemaphore> tunnel_slots;        // TUNNEL_SLOT_COUNT permits
  std::shared_ptr<AsyncSemaphore> connection_permits;  // CONNECTION_PERMIT_COUNT permits
  ProxyLimits limits;

  // The tunnel's parts, shared by all tunnels and outliving them.
  std::shared_ptr<CaState> ca;
  BlockingPool* blocking = nullptr;  // leaf minting
  std::shared_ptr<TunnelTls> tls;
  std::shared_ptr<UpstreamClient> upstream;
  std::shared_ptr<RequestService> service;
};

}  // namespace qb
