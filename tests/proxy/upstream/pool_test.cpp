// The upstream client's connection pool through the tunnel (tunnel_harness.h) and on its own:
// reuse, idle time, keys, the bound across the worker contexts, and teardown with the contexts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/runtime.h"
#include "proxy/tunnel_harness.h"
#include "proxy/upstream/upstream.h"
#include "support/echo_upstream.h"
#include "support/eventually.h"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::curl;
using test::EchoUpstream;
using test::eventually;
using test::pki;
using test::ProxyOptions;
using test::RawAgent;
using test::RawOptions;
using test::TestProxy;

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// Waits (bounded) until the pool holds n idle connections.
bool wait_idle(TestProxy& proxy, std::size_t n) {
  return eventually([&] { return proxy.upstream().stats().idle_connections == n; });
}

// Waits (bounded) until the pool holds n idle connections and the process has fds descriptors.
bool wait_pool(TestProxy& proxy, std::size_t n, std::size_t fds) {
  return eventually([&] { return proxy.upstream().stats().idle_connections == n && open_fds() == fds; });
}

TEST(TunnelUpstreamPool, ServerThatClosesIdleConnectionsIsDroppedWithoutNewTraffic) {
  EchoUpstream echo(pki().leaf, test::EchoOptions{300ms});
  TestProxy proxy;
  const std::string u = fmt::format("https://127.0.0.1:{}/echo", echo.port());
  const std::size_t fds = open_fds();
  auto r1 = curl(proxy, {"-o", "/dev/null", "-w", "%{http_code}", u});
  EXPECT_EQ(r1.out, "200") << r1.err;
  // Both ends of the connection are in this process: none left, not even in CLOSE_WAIT.
  EXPECT_TRUE(wait_pool(proxy, 0, fds)) << proxy.upstream().stats().idle_connections << " idle, " << open_fds()
                                        << " descriptors, " << fds << " at the start";
  auto r2 = curl(proxy, {"-o", "/dev/null", "-w", "%{http_code}", u});
  EXPECT_EQ(r2.out, "200") << r2.err;
  EXPECT_EQ(echo.connections(), 2u);
}

// The idle time is the manual clock's: nothing waits it out.
TEST(TunnelUpstreamPool, IdleConnectionsAreClosedAfterTheIdleTime) {
  EchoUpstream echo(pki().leaf);
  ManualClock clock;
  ProxyOptions o;
  o.upstream.clock = &clock;
  TestProxy proxy(o);
  const std::string u = fmt::format("https://127.0.0.1:{}/echo", echo.port());
  const std::size_t fds = open_fds();
  auto r1 = curl(proxy, {"-o", "/dev/null", "-w", "%{http_code}", u});
  EXPECT_EQ(r1.out, "200") << r1.err;
  // The connection goes back to the pool just after the agent has its response.
  EXPECT_TRUE(wait_idle(proxy, 1u)) << proxy.upstream().stats().idle_connections << " idle";
  // Just short of the idle time it is still taken.
  clock.advance(o.upstream.pool_idle_timeout - 1ms);
  auto r2 = curl(proxy, {"-o", "/dev/null", "-w", "%{http_code}", u});
  EXPECT_EQ(r2.out, "200") << r2.err;
  EXPECT_EQ(proxy.upstream().stats().connections_reused, 1u);
  EXPECT_TRUE(wait_idle(proxy, 1u)) << proxy.upstream().stats().idle_connections << " idle";
  // Once the idle time has passed it is closed. The clock moves on until it is: the pool sets
  // its wait just after it counts the connection as idle.
  const bool closed = eventually([&] {
    clock.advance(o.upstream.pool_idle_timeout);
    return proxy.upstream().stats().idle_connections == 0 && open_fds() == fds;
  });
  EXPECT_TRUE(closed) << proxy.upstream().stats().idle_connections << " idle, " << open_fds() << " descriptors, " << fds
                      << " at the start";
  EXPECT_EQ(echo.connections(), 1u);
}

TEST(TunnelUpstreamPool, KeysIgnoreTheCaseOfTheHostAndTheOldestIdleIsClosedFirst) {
  EchoUpstream one(pki().leaf);
  EchoUpstream two(pki().leaf);
  ProxyOptions o;
  o.upstream.pool_max_idle = 2;
  o.upstream.lookup = [](const std::string&) -> ResolveResult {
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  };
  TestProxy proxy(o);
  struct Step {
    std::string url;
    std::size_t new_connections;  // opened by this request
  };
  const std::vector<Step> steps = {
      {fmt::format("https://localhost:{}/echo", one.port()), 1},
      {fmt::format("https://LocalHost:{}/echo", one.port()), 0},
      {fmt::format("https://127.0.0.1:{}/echo", one.port()), 1},
      {fmt::format("https://127.0.0.1:{}/echo", two.port()), 1},  // the pool is full: localhost goes
      {fmt::format("https://127.0.0.1:{}/echo", one.port()), 0},
      {fmt::format("https://LOCALHOST:{}/echo", one.port()), 1},
  };
  std::size_t done = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.url);
    const std::size_t before = proxy.upstream().stats().connections_opened;
    auto r = curl(proxy, {"-o", "/dev/null", "-w", "%{http_code}", step.url});
    EXPECT_EQ(r.out, "200") << r.err;
    EXPECT_EQ(proxy.upstream().stats().connections_opened - before, step.new_connections);
    EXPECT_LE(proxy.upstream().stats().idle_connections, 2u);
    // Ended before the next: the next tunnel then sits on the same context, with the same pool.
    ASSERT_TRUE(proxy.wait_tunnels(++done));
  }
}

// One GET read to its end on the calling context, so that its connection is pooled there.
asio::awaitable<unsigned> fetch_to_end(std::shared_ptr<UpstreamClient> client, std::uint16_t port) {
  ForwardRequest req;
  req.method = "GET";
  req.upstream_url = fmt::format("https://127.0.0.1:{}/download?n=1000", port);
  req.log_url = req.upstream_url;
  auto op = client->forward(std::move(req), "127.0.0.1", port);
  ProxyResponse resp = co_await std::move(op);
  std::vector<char> buf(4096);
  while (resp.body) {
    BodyResult n = co_await resp.body->read_some(buf.data(), buf.size());
    if (!n || *n == 0) break;
  }
  co_return resp.status;
}

// Runs fetch_to_end on ctx and waits for its status (0 when it threw or did not end in time).
unsigned fetch_on(asio::io_context& ctx, std::shared_ptr<UpstreamClient> client, std::uint16_t port) {
  auto status = std::make_shared<std::promise<unsigned>>();
  std::future<unsigned> got = status->get_future();
  asio::co_spawn(ctx, fetch_to_end(std::move(client), port),
                 [status](std::exception_ptr e, unsigned s) { status->set_value(e ? 0 : s); });
  return got.wait_for(60s) == std::future_status::ready ? got.get() : 0;
}

// Two clients on one context never share a connection, even to the same server: a connection
// verified under one client's roots and guard stays that client's.
TEST(TunnelUpstreamPool, ClientsOnOneContextDoNotShareConnections) {
  EchoUpstream echo(pki().leaf);
  Runtime rt(1, 4);
  auto first = build_upstream_client(rt.blocking(), true, pki().roots);
  auto second = build_upstream_client(rt.blocking(), true, pki().roots);
  ASSERT_TRUE(first && second);
  struct Step {
    std::shared_ptr<UpstreamClient> client;
    std::size_t opened;  // by that client, in total after the step
    std::size_t reused;
  };
  const std::vector<Step> steps = {{*first, 1, 0}, {*second, 1, 0}, {*first, 1, 1}, {*second, 1, 1}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fetch_on(rt.worker_context(0), steps[i].client, echo.port()), 200u);
    EXPECT_EQ(steps[i].client->stats().connections_opened, steps[i].opened);
    EXPECT_EQ(steps[i].client->stats().connections_reused, steps[i].reused);
  }
  EXPECT_EQ(echo.connections(), 2u);
}

// Idle connections sit on three contexts when the client's last reference goes: on the test's
// thread while the contexts run, or with a handler that one context drops as it is destroyed
// (the first, or the last, when the others are already gone). Each context closes its own; no
// descriptor is left and nothing is touched after its context is gone (the sanitizers' builds).
TEST(TunnelUpstreamPool, TeardownWithConnectionsPooledOnSeveralContexts) {
  EchoUpstream echo(pki().leaf);
  enum class LastReference { TestThreadWhileRunning, DroppedByFirstContext, DroppedByLastContext };
  for (LastReference last : {LastReference::TestThreadWhileRunning, LastReference::DroppedByFirstContext,
                             LastReference::DroppedByLastContext}) {
    SCOPED_TRACE(static_cast<int>(last));
    const std::size_t fds_before = open_fds();
    {
      Runtime rt(3, 4);
      auto built = build_upstream_client(rt.blocking(), true, pki().roots);
      ASSERT_TRUE(built) << built.error().display();
      std::shared_ptr<UpstreamClient> client = std::move(*built);
      const std::size_t fds_idle = open_fds();
      for (std::size_t i = 0; i < rt.worker_threads(); ++i)
        ASSERT_EQ(fetch_on(rt.worker_context(i), client, echo.port()), 200u);
      eventually([&] { return client->stats().idle_connections == 3; });
      ASSERT_EQ(client->stats().idle_connections, 3u);
      EXPECT_EQ(client->stats().connections_opened, 3u);
      if (last == LastReference::TestThreadWhileRunning) {
        // Both ends of the connections are in this process: the runtime's own are left.
        client.reset();
        const bool closed = eventually([&] { return open_fds() == fds_idle; });
        EXPECT_TRUE(closed) << open_fds() << " descriptors, " << fds_idle << " before the exchanges";
      } else {
        rt.shutdown();
        // The stopped context never runs the handler; it drops it, and the client with it.
        const std::size_t holder = last == LastReference::DroppedByFirstContext ? 0 : rt.worker_threads() - 1;
        asio::post(rt.worker_context(holder), [keep = std::move(client)] {});
      }
    }
    const bool closed = eventually([&] { return open_fds() == fds_before; });
    EXPECT_TRUE(closed) << open_fds() << " descriptors, " << fds_before << " before the runtime";
  }
}

// Two tunnels open at once sit on the two contexts. Each context reuses only its own idle
// connections, and the bound covers both: with room for one, the second context's connection is
// closed rather than pooled, and the first keeps its own.
TEST(TunnelUpstreamPool, EachContextHasItsOwnPoolAndTheBoundCoversThemAll) {
  EchoUpstream echo(pki().leaf);
  ProxyOptions o;
  o.upstream.pool_max_idle = 1;
  TestProxy proxy(o);
  RawOptions ro;
  ro.connect_port = echo.port();
  RawAgent first(proxy, ro);
  ASSERT_TRUE(first.handshake_ok());
  RawAgent second(proxy, ro);  // the first tunnel is live: this one goes to the other context
  ASSERT_TRUE(second.handshake_ok());
  const std::string request = fmt::format("GET /download?n=0 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", echo.port());
  struct Step {
    RawAgent* agent;
    std::size_t opened;  // in total after the step
    std::size_t reused;
  };
  const std::vector<Step> steps = {
      {&first, 1, 0},
      {&second, 2, 0},  // nothing in its own pool; its connection is then closed: the pool is full
      {&second, 3, 0},
      {&first, 3, 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].agent->write(request);
    std::string resp;
    ASSERT_TRUE(steps[i].agent->read_until(resp, "\r\n\r\n"));
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
    eventually([&] { return proxy.upstream().stats().idle_connections == 1; });
    const auto stats = proxy.upstream().stats();
    EXPECT_EQ(stats.idle_connections, 1u);
    EXPECT_EQ(stats.connections_opened, steps[i].opened);
    EXPECT_EQ(stats.connections_reused, steps[i].reused);
  }
  EXPECT_EQ(echo.connections(), 3u);
}

}  // namespace
}  // namespace qb
