/*
 * Idle TLS connections to upstreams, held per execution context and per client budget and handed
 * out by connection key, newest first. put reserves a place in the budget's shared idle count,
 * evicting this context's oldest when full, then arms two watches, an idle timer and a wait for
 * readability, that both end in drop by a fresh id. take pops candidates for a key and discards
 * stale or noisy ones. unlink is the one way out of a pool and returns the count. close_all and
 * shutdown detach contexts from a budget.
 */
#include "proxy/upstream/pool.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace qb::upstream {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Reusable only with nothing buffered or pending in TLS, no close_notify received, and a
// non-blocking peek that would block: a peek returning 0 (the server closed) or 1 (unasked bytes)
// refuses the connection.
bool still_quiet(Conn& c) {
  if (!c.tls.next_layer().is_open() || c.buf.size() != 0) return false;
  SSL* ssl = c.tls.native_handle();
  if (!ssl || c.tls.input_pending() || SSL_pending(ssl) > 0 || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN))
    return false;
  char b;
  ssize_t r = ::recv(c.tls.next_layer().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

ContextPools& ContextPools::of(const asio::any_io_executor& ex) {
  // Every executor of one context reaches the same service; the first one seen is kept for
  // close_all's posts.
  auto& pools = asio::use_service<ContextPools>(asio::query(ex, asio::execution::context));
  if (!pools.ex_) pools.ex_.emplace(ex);
  return pools;
}

std::unique_ptr<Conn> ContextPools::take(const std::shared_ptr<PoolBudget>& b, const std::string& conn_key) {
  auto found = pools_.find(b.get());
  if (found == pools_.end()) return nullptr;
  Pool& p = found->second;
  const SteadyTime now = clock_now(b->clock);
  while (true) {
    auto k = p.by_key.find(conn_key);
    if (k == p.by_key.end()) return nullptr;
    // The candidate is the newest id for the key; a stale or noisy one is unlinked and destroyed,
    // and the loop ends once unlink has erased the key's empty list.
    std::unique_ptr<Conn> c = unlink(p, p.idle.find(k->second.back()));
    if (now - c->idle_since >= b->idle_timeout || !still_quiet(*c)) continue;
    return c;
  }
}

void ContextPools::put(const std::shared_ptr<PoolBudget>& b, std::unique_ptr<Conn> c) {
  if (b->max_idle == 0 || stopped_) return;
  Pool* p = pool_for(b);
  if (!p) return;
  std::size_t n = b->idle_total.load(std::memory_order_relaxed);
  // The count is shared across contexts, hence the compare-exchange. Example: max_idle 2, count 2:
  // this context's oldest goes, the count drops to 1, and the exchange takes it to 2.
  for (;;) {
    if (n < b->max_idle) {
      if (b->idle_total.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) break;
      continue;
    }
    // With none of its own to evict, c is destroyed on return.
    if (p->idle.empty()) return;
    unlink(*p, p->idle.begin());
    n = b->idle_total.load(std::memory_order_relaxed);
  }
  c->idle_since = c->idle_timer.now();
  // Ids never repeat within the context: a watch that outlived its connection finds nothing.
  const std::uint64_t conn_id = ++next_id_;
  c->pool_id = conn_id;
  PoolBudget* budget_key = b.get();
  c->idle_timer.expires_at(c->idle_since + b->idle_timeout);
  c->idle_timer.async_wait([this, budget_key, conn_id](error_code ec) {
    if (!ec) drop(budget_key, conn_id);
  });
  // Readable while idle means the server closed, or sent what no request asked for.
  c->tls.next_layer().async_wait(tcp::socket::wait_read, [this, budget_key, conn_id](error_code ec) {
    // The cancel in unlink completes this wait with operation_aborted; readability or any other
    // error drops the connection.
    if (ec != asio::error::operation_aborted) drop(budget_key, conn_id);
  });
  p->by_key[c->key].push_back(conn_id);
  p->idle.emplace(conn_id, std::move(c));
}

void ContextPools::forget(const std::shared_ptr<PoolBudget>& b) {
  auto found = pools_.find(b.get());
  if (found == pools_.end()) return;
  // Destroying the pool closes its sockets; the shared count gives their slots back.
  b->idle_total.fetch_sub(found->second.idle.size(), std::memory_order_relaxed);
  pools_.erase(found);
}

void ContextPools::close_all(const std::shared_ptr<PoolBudget>& b) {
  std::lock_guard lock(b->mu);
  b->closed = true;
  // forget must run on the holder's own thread; the lambda's copy of b keeps the budget alive
  // until then.
  for (ContextPools* holder : b->holders) asio::post(*holder->ex_, [holder, b] { holder->forget(b); });
  b->holders.clear();
}

void ContextPools::shutdown() {
  stopped_ = true;
  for (auto& [budget_key, p] : pools_) {
    {
      std::lock_guard lock(p.budget->mu);
      // Leaving the list keeps close_all from posting to a context that is going away.
      std::erase(p.budget->holders, this);
    }
    p.budget->idle_total.fetch_sub(p.idle.size(), std::memory_order_relaxed);
  }
  // The sockets close while the context's reactor still stands.
  pools_.clear();
}

ContextPools::Pool* ContextPools::pool_for(const std::shared_ptr<PoolBudget>& b) {
  auto found = pools_.find(b.get());
  if (found != pools_.end()) return &found->second;
  std::lock_guard lock(b->mu);
  if (b->closed) return nullptr;
  b->holders.push_back(this);
  Pool& p = pools_[b.get()];
  p.budget = b;
  return &p;
}

std::unique_ptr<Conn> ContextPools::unlink(Pool& p, std::map<std::uint64_t, std::unique_ptr<Conn>>::iterator it) {
  std::unique_ptr<Conn> c = std::move(it->second);
  p.idle.erase(it);
  p.budget->idle_total.fetch_sub(1, std::memory_order_relaxed);
  auto k = p.by_key.find(c->key);
  if (k != p.by_key.end()) {
    std::erase(k->second, c->pool_id);
    if (k->second.empty()) p.by_key.erase(k);
  }
  error_code ec;
  // Cancelling makes both pending watches complete with an error, so neither drops the connection
  // now handed out.
  c->idle_timer.cancel();
  c->tls.next_layer().cancel(ec);
  return c;
}

void ContextPools::drop(const PoolBudget* b, std::uint64_t conn_id) {
  auto found = pools_.find(b);
  if (found == pools_.end()) return;
  auto it = found->second.idle.find(conn_id);
  if (it != found->second.idle.end()) unlink(found->second, it);
}

}  // namespace qb::upstream
