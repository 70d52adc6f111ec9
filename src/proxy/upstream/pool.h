// The idle upstream connections, pooled per execution context under one bound per client. Private
// to the upstream client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "core/clock.h"
#include "proxy/upstream/conn.h"

namespace qb::upstream {

class ContextPools;

// What one client's pools on every context share: the limits, the clock of the idle time, the one
// count of idle connections over all of them, and the contexts that hold some, so that the
// client's end closes them there.
struct PoolBudget {
  PoolBudget(std::chrono::milliseconds t, std::size_t m, ManualClock* c) : idle_timeout(t), max_idle(m), clock(c) {}
  const std::chrono::milliseconds idle_timeout;
  const std::size_t max_idle;
  ManualClock* const clock;  // null: the steady clock
  std::atomic<std::size_t> idle_total{0};

  std::mutex mu;
  std::vector<ContextPools*> holders;  // each leaves as its context shuts down
  bool closed = false;                 // the client is gone: nothing more is pooled
};

// The idle upstream connections of one execution context, a service of that context: they live
// exactly as long as it does, and its shutdown closes them before the context's own objects go.
// Touched only from the context's thread (one thread runs it), so without a lock; the lock
// guards no more than the list of holders in each budget.
class ContextPools final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ContextPools(boost::asio::execution_context& owner) : boost::asio::execution_context::service(owner) {}

  static ContextPools& of(const boost::asio::any_io_executor& ex);

  // The newest connection idle for conn_key that the server has left alone, or null.
  std::unique_ptr<Conn> take(const std::shared_ptr<PoolBudget>& b, const std::string& conn_key);

  // Room is made from this context's own oldest; with none here the connection is closed.
  void put(const std::shared_ptr<PoolBudget>& b, std::unique_ptr<Conn> c);

  // The client ends: each context that holds its connections closes them on its own thread. A
  // context that is shutting down has left the list and closes them itself.
  static void close_all(const std::shared_ptr<PoolBudget>& b);

 private:
  struct Pool {
    std::shared_ptr<PoolBudget> budget;  // also keeps the key's address from being reused
    // Idle connections by pool id, which grows with each put: the first is the oldest.
    std::map<std::uint64_t, std::unique_ptr<Conn>> idle;
    std::unordered_map<std::string, std::vector<std::uint64_t>> by_key;  // newest last
  };

  void shutdown() override;
  // Closes, on this context's thread, what the gone client left here.
  void forget(const std::shared_ptr<PoolBudget>& b);
  Pool* pool_for(const std::shared_ptr<PoolBudget>& b);
  // The connection leaves its pool; its watches are cancelled.
  std::unique_ptr<Conn> unlink(Pool& p, std::map<std::uint64_t, std::unique_ptr<Conn>>::iterator it);
  // A watch fired: the connection is closed when it is still in the pool under that id.
  void drop(const PoolBudget* b, std::uint64_t conn_id);

  std::unordered_map<const PoolBudget*, Pool> pools_;
  std::optional<boost::asio::any_io_executor> ex_;  // where close_all's work goes
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

}  // namespace qb::upstream
