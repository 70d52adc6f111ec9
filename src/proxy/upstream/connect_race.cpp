/*
 * Opens one TCP connection to a host by racing its address families. It takes an address literal
 * directly, or the guarded resolver's addresses otherwise. It splits them into the family of the
 * first address and the rest. Each family tries its addresses one after another, and the second
 * family waits for a delay first. The first socket to connect wins, and it closes the other
 * attempts.
 */
#include "proxy/upstream/connect_race.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deadline.h"
#include "proxy/guard/ip_asio.h"
#include "proxy/upstream/conn.h"

namespace qb::upstream {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What the two families share while they race.
struct ConnectRace {
  explicit ConnectRace(const asio::any_io_executor& ex) : fallback_timer(ex) {}
  // The second family's head start, cut short once the first is over.
  asio::steady_timer fallback_timer;
  // Set by the first family whose connect succeeds; the other family checks it before and after
  // each attempt.
  std::optional<tcp::socket> winner;
  // Sockets whose connect is in flight, so that a winner can close them and end their attempts.
  std::vector<std::shared_ptr<tcp::socket>> live;
  // Once the preferred family has finished, a fallback that has not yet started skips its delay.
  bool preferred_over = false;
  std::string last_error;

  void close_live() {
    for (auto& s : live) {
      error_code ec;
      s->close(ec);
    }
  }
};

asio::awaitable<error_code> connect_one(tcp::socket& sock, const tcp::endpoint& ep) {
  auto [ec] = co_await sock.async_connect(ep, use_tuple);
  co_return ec;
}

asio::awaitable<void> connect_family(ConnectRace& race, std::vector<tcp::endpoint> eps, std::chrono::milliseconds total,
                                     bool fallback, std::chrono::milliseconds delay) {
  auto ex = co_await asio::this_coro::executor;
  if (fallback && !race.preferred_over) {
    race.fallback_timer.expires_after(delay);
    co_await race.fallback_timer.async_wait(use_tuple);
  }
  // Each address gets an equal share, for example 15000 ms over 3 addresses is 5000 ms each; max
  // with 1 keeps an empty list from dividing by zero.
  auto per = total / static_cast<long>(std::max<std::size_t>(eps.size(), 1));
  for (const auto& ep : eps) {
    if (race.winner) break;
    auto sock = std::make_shared<tcp::socket>(ex);
    race.live.push_back(sock);
    auto attempt = connect_one(*sock, ep);
    auto timed = within(std::move(attempt), per);
    // An empty optional means the attempt ran out of its share of time.
    std::optional<error_code> done = co_await std::move(timed);
    std::erase(race.live, sock);
    // The other family won while this attempt waited, and close_live has closed this socket.
    if (race.winner) break;
    if (done && !*done && sock->is_open()) {
      race.winner.emplace(std::move(*sock));
      race.close_live();
      // Wakes a fallback still in its delay, which then sees the winner and stops at once.
      race.fallback_timer.cancel();
      break;
    }
    race.last_error = done ? fmt::format("tcp connect error: {}", done->message())
                           : std::string("tcp connect error: connection timed out");
  }
  // The preferred family has finished, by winning or by running out of addresses. Cancelling the
  // timer starts the fallback now rather than after the delay.
  if (!fallback) {
    race.preferred_over = true;
    race.fallback_timer.cancel();
  }
}

}  // namespace

asio::awaitable<ProxyResult<tcp::socket>> connect_tcp(const GuardedResolver& resolver, const UpstreamLimits& limits,
                                                      std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::address> addrs;
  if (auto literal = connectable_address_literal(host)) {
    if (!resolver.allow_private() && is_blocked_ip(*literal)) co_return upstream_error(guard_refusal(host).quoted());
    addrs.push_back(*literal);
  } else {
    auto op = resolver.resolve(host);
    ResolveResult r = co_await std::move(op);
    if (!r) co_return upstream_error(r.error().quoted());
    addrs = std::move(*r);
  }
  if (addrs.empty()) co_return upstream_error("no addresses to connect to");
  std::vector<tcp::endpoint> preferred, other;
  // For example, addresses [v6a, v4b, v6c] give preferred [v6a, v6c] and other [v4b].
  bool v6 = addrs.front().is_v6();
  for (const auto& a : addrs) (a.is_v6() == v6 ? preferred : other).emplace_back(a, port);

  // Both families end before the race does: they share it by reference.
  ConnectRace race(ex);
  // With one family there is nothing to race, so it runs inline without a delay.
  if (other.empty()) {
    auto one = connect_family(race, std::move(preferred), limits.connect_timeout, false, {});
    co_await std::move(one);
  } else {
    auto first = asio::co_spawn(ex, connect_family(race, std::move(preferred), limits.connect_timeout, false, {}),
                                asio::deferred);
    auto second =
        asio::co_spawn(ex, connect_family(race, std::move(other), limits.connect_timeout, true, limits.fallback_delay),
                       asio::deferred);
    // wait_for_all lets both coroutines finish before race goes out of scope, since both hold it
    // by reference.
    auto both = asio::experimental::make_parallel_group(std::move(first), std::move(second))
                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_await std::move(both);
  }
  if (race.winner) co_return std::move(*race.winner);
  // Falls back to "connect aborted" when no attempt recorded an error of its own.
  co_return upstream_error(race.last_error.empty() ? std::string("connect aborted") : std::move(race.last_error));
}

}  // namespace qb::upstream
