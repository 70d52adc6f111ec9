/*
 * Builds the state that all connections of serve share, then runs one connection from start to
 * end. build_proxy_state builds the upstream client and the tunnel's TLS settings first, and only
 * then fills a fresh ProxyState with them, the two semaphores, the CA and the request service.
 * serve_connection awaits the CONNECT front on the stream, hands the same stream to the tunnel
 * only once a connect is confirmed, and logs any error as one line.
 */
#include "proxy/proxy_assembly.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/log_sink.h"
#include "core/text.h"
#include "proxy/front/connect_front.h"
#include "proxy/inject/request_service.h"
#include "proxy/intercept/tunnel.h"
#include "proxy/upstream/upstream.h"

namespace qb {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ProxyResult<std::shared_ptr<ProxyState>> build_proxy_state(Runtime& rt, ProxyParts parts) {
  const ProxyLimits& limits = parts.limits;
  const UpstreamOptions upstream_options{limits.upstream};
  // QB_TRY returns early on failure, so a failure in either builder returns before any ProxyState
  // exists.
  QB_TRY(auto upstream,
         build_upstream_client(rt.blocking(), parts.allow_private, parts.upstream_roots, upstream_options));
  QB_TRY(auto tls, build_tunnel_tls());

  auto state = std::make_shared<ProxyState>(std::move(parts.expected_proxy_auth));
  state->allow_private = parts.allow_private;
  state->tunnel_slots = std::make_shared<AsyncSemaphore>(TUNNEL_SLOT_COUNT);
  state->connection_permits = std::make_shared<AsyncSemaphore>(CONNECTION_PERMIT_COUNT);
  state->limits = limits;
  state->ca = std::move(parts.ca);
  // A plain pointer, not ownership: the Runtime's blocking pool must outlive this state.
  state->blocking = &rt.blocking();
  state->tls = std::move(tls);
  state->upstream = std::move(upstream);
  state->service = std::make_shared<VaultRequestService>(std::move(parts.vault));
  return state;
}

asio::awaitable<void> serve_connection(tcp::socket stream, std::shared_ptr<const ProxyState> state,
                                       SemaphorePermit connection_permit) {
  auto front = handle_connection(stream, *state, std::move(connection_permit));
  // The front sees the stream by reference, so the stream can still be moved into the tunnel
  // afterwards.
  ProxyResult<std::optional<ConfirmedConnect>> confirmed = co_await std::move(front);
  ProxyResult<void> r;
  if (!confirmed) {
    r = confirmed.error();
  } else if (*confirmed) {
    ConfirmedConnect& c = **confirmed;
    auto tunnel = serve_tunnel(*state, std::move(stream), std::move(c.leftover), std::move(c.host), c.port);
    r = co_await std::move(tunnel);
  }
  if (!r) log_line(fmt::format("{}\n", sanitize_for_log(r.error().display())));
}

}  // namespace qb
