// The upstream client on its own, with the look-up seam: the response-head deadline against a
// look-up that outlasts it, and a host whose certificate check cannot be set up.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "proxy/upstream/upstream.h"
#include "support/stderr_capture.h"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A look-up that answers only when the test lets it (or after a long while), noting when it ends.
struct HeldLookup {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
  bool released = false;

  void let_go() {
    if (!released) release.set_value();
    released = true;
  }
};

struct Outcome {
  ProxyResponse response;
  bool lookup_finished = false;  // when the response came
};

TEST(UpstreamHeadDeadline, ALookUpThatOutlastsTheDeadlineIsAbandonedAndAnswered504) {
  auto held = std::make_shared<HeldLookup>();
  UpstreamOptions o;
  o.response_head_timeout = 200ms;
  o.lookup = [held](const std::string&) -> ResolveResult {
    ++held->started;
    held->gate.wait_for(30s);
    held->finished = true;
    return lookup_failure("look-up ended");
  };
  test::StderrCapture err;
  std::promise<Outcome> done;
  auto outcome = done.get_future();
  {
    Runtime rt(1, 4);
    auto client = build_upstream_client(rt.blocking(), true, {}, o);
    ASSERT_TRUE(client) << client.error().display();
    ForwardRequest req;
    req.method = "GET";
    req.upstream_url = "https://slow.test/x";
    req.log_url = "https://slow.test/x";
    asio::co_spawn(rt.worker_context(0), (*client)->forward(std::move(req), "slow.test", 443),
                   [&done, held](std::exception_ptr e, ProxyResponse r) {
                     if (e) return done.set_exception(e);
                     done.set_value(Outcome{std::move(r), held->finished.load()});
                   });
    const bool answered = outcome.wait_for(20s) == std::future_status::ready;
    // The runtime waits for the look-up at its end: let it go whatever happened.
    held->let_go();
    ASSERT_TRUE(answered);
  }
  EXPECT_TRUE(err.wait_for("QB-5070: upstream https://slow.test/x: response header timeout\n", 10s)) << err.text();
  err.restore();
  Outcome got = outcome.get();
  EXPECT_EQ(held->started.load(), 1);
  EXPECT_FALSE(got.lookup_finished) << "the answer waited for the look-up";
  EXPECT_EQ(got.response.status, 504u);
  EXPECT_EQ(got.response.static_body, "QB-5070: upstream timed out\n");
}

// A name the TLS library refuses to send as the server name (longer than 255 bytes): the request
// fails before any TLS byte, as an upstream failure, rather than going out unnamed.
TEST(UpstreamNameCheck, AHostTheCheckCannotTakeFailsTheConnection) {
  Runtime rt(1, 4);
  // Connections complete in the listener's backlog; nothing is ever read from them.
  asio::ip::tcp::acceptor listener(rt.main_context(), {asio::ip::make_address("127.0.0.1"), 0});
  UpstreamOptions o;
  o.lookup = [](const std::string&) -> ResolveResult {
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  };
  auto client = build_upstream_client(rt.blocking(), true, {}, o);
  ASSERT_TRUE(client) << client.error().display();
  std::string host;
  for (int i = 0; i < 5; ++i) host += std::string(60, 'a') + ".";
  host += "test";
  const std::string url = fmt::format("https://{}:{}/x", host, listener.local_endpoint().port());
  ForwardRequest req;
  req.method = "GET";
  req.upstream_url = url;
  req.log_url = url;
  test::StderrCapture err;
  std::promise<ProxyResponse> done;
  auto answer = done.get_future();
  asio::co_spawn(rt.worker_context(0), (*client)->forward(std::move(req), host, listener.local_endpoint().port()),
                 [&done](std::exception_ptr e, ProxyResponse r) {
                   if (e) return done.set_exception(e);
                   done.set_value(std::move(r));
                 });
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  ProxyResponse r = answer.get();
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.static_body, "QB-5070: upstream connection failed\n");
  EXPECT_TRUE(err.wait_for(
      fmt::format("QB-5070: upstream {}: TLS set-up: the certificate cannot be checked against {}\n", url, host), 10s))
      << err.text();
  EXPECT_EQ((*client)->stats().connections_opened, 0u);
}

}  // namespace
}  // namespace qb
