#include "proxy/front/connect_front.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxy/loop_harness.h"
#include "support/process.h"

namespace qb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::Client;
using test::connect_head;
using test::good_auth_line;
using test::LoopServer;
using test::StderrCapture;

// ---- pure parts -------------------------------------------------------------------------------

TEST(ConnectFront, FixedRepliesHaveTheirExactLengths) {
  EXPECT_EQ(REPLY_200.size(), 39u);
  EXPECT_EQ(REPLY_407.size(), 128u);
  EXPECT_EQ(REPLY_403.size(), 64u);
  EXPECT_EQ(REPLY_503.size(), 74u);
}

TEST(ConnectFront, SplitAuthority) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"example.com", "example.com", 443},
      {"example.com:8443", "example.com", 8443},
      {"[::1]:8443", "::1", 8443},
      {"[::1]", "::1", 443},
      {"[::1]x8443", "::1", 443},
      {"[::1]:", "::1", 443},
      {"[::1]:99999", "::1", 443},
      {"::1", "::1", 443},
      {"2001:db8::1:8443", "2001:db8::1:8443", 443},
      {"example.com:+80", "example.com", 80},
      {"example.com:65536", "example.com", 443},
      {"example.com:8o", "example.com", 443},
      {"example.com:", "example.com", 443},
      {"example.com:-1", "example.com", 443},
      {"example.com:0", "example.com", 0},
      {"example.com:000443", "example.com", 443},
      {"[::1:80", "[::1:80", 443},  // no ']': two or more colons keep the whole text
      {"[host:80", "[host", 80},
      {"", "", 443},
      {":80", "", 80},
  };
  for (const auto& c : cases) {
    Authority a = split_authority(c.text);
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
}

TEST(ConnectFront, ParsePort) {
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("+443"), 443);
  EXPECT_EQ(parse_port("00000000000000000080"), 80);
  for (std::string_view bad : {"", "+", "-1", "65536", "99999999999", "8 0", " 80", "80 ", "++80", "0x50", "٣"}) {
    EXPECT_FALSE(parse_port(bad).has_value()) << bad;
  }
}

TEST(ConnectFront, ParseHeadAcceptsAndExtracts) {
  struct Case {
    std::string_view head;
    std::string_view host;
    std::uint16_t port;
    std::optional<std::string_view> auth;
  };
  const Case cases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "example.com", 443, std::nullopt},
      {"CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", "::1", 8443, std::nullopt},
      // Any Unicode white space separates tokens; the version is optional.
      {"\t CONNECT\u00a0example.com:80\u2003HTTP/1.1 \r\n\r\n", "example.com", 80, std::nullopt},
      {"CONNECT example.com\r\n\r\n", "example.com", 443, std::nullopt},
      // The last Proxy-Authorization wins; names fold case, blanks before the colon are dropped.
      {"CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic one\r\nPROXY-authorization  :  Basic two  \r\n\r\n", "a", 1,
       "Basic two"},
      {"CONNECT a:1 HTTP/1.1\r\nproxy-authorization:\r\n\r\n", "a", 1, ""},
      {"CONNECT a:1 HTTP/1.1\r\nno colon here\r\nX-Other: Proxy-Authorization: x\r\n\r\n", "a", 1, std::nullopt},
      {"CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: a:b:c\r\n\r\n", "a", 1, "a:b:c"},
  };
  for (const auto& c : cases) {
    auto r = parse_connect_head(c.head);
    ASSERT_TRUE(r) << c.head << " " << r.error().display();
    EXPECT_EQ(r->host, c.host) << c.head;
    EXPECT_EQ(r->port, c.port) << c.head;
    EXPECT_EQ(r->proxy_authorization, c.auth) << c.head;
    EXPECT_TRUE(r->leftover.empty());
  }
}

TEST(ConnectFront, ParseHeadRefusals) {
  struct Case {
    std::string_view head;
    std::string_view detail;
  };
  const Case cases[] = {
      {"connect example.com:443 HTTP/1.1\r\n\r\n", "only CONNECT is supported"},
      {"GET / HTTP/1.1\r\n\r\n", "only CONNECT is supported"},
      {"\r\n\r\n", "only CONNECT is supported"},
      {"  \r\n\r\n", "only CONNECT is supported"},
      {"CONNECT\r\n\r\n", "CONNECT missing target"},
      {"CONNECT \u3000 \r\n\r\n", "CONNECT missing target"},
      {"CONNECT a:1 HTTP/1.1\nHost: a\r\n\r\n", "CONNECT preamble not strictly CRLF-framed"},
      {"CONNECT a:1 HTTP/1.1\r\nX: a\rb\r\n\r\n", "CONNECT preamble not strictly CRLF-framed"},
      {"CONNECT a:1 HTTP/1.1\r\nX: \xff\r\n\r\n", "CONNECT preamble not valid UTF-8"},
      {"CONNECT a:1 HTTP/1.1\r\nX: \xed\xa0\x80\r\n\r\n", "CONNECT preamble not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = parse_connect_head(c.head);
    ASSERT_FALSE(r) << c.head;
    EXPECT_EQ(r.error().code, codes::QB_5071);
    EXPECT_EQ(r.error().detail, c.detail) << c.head;
  }
}

TEST(ConnectFront, HeadEndIsTheFirstCrlfCrlf) {
  EXPECT_EQ(find_head_end("A\r\n\r\nB\r\n\r\n"), 5u);
  EXPECT_FALSE(find_head_end("CONNECT a:1\n\n").has_value());
  EXPECT_FALSE(find_head_end("CONNECT a:1\r\n\r").has_value());
}

TEST(ConnectFront, ProxyCredentialComparesTheWholeValue) {
  const SecretString expected = proxy_auth_value("token");
  EXPECT_EQ(expected.view(), "Basic cXVvcmJlbHQ6dG9rZW4=");
  EXPECT_TRUE(proxy_auth_accepted(std::string("Basic cXVvcmJlbHQ6dG9rZW4="), expected));
  EXPECT_FALSE(proxy_auth_accepted(std::string("basic cXVvcmJlbHQ6dG9rZW4="), expected));
  EXPECT_FALSE(proxy_auth_accepted(std::string("Basic cXVvcmJlbHQ6dG9rZW4"), expected));
  EXPECT_FALSE(proxy_auth_accepted(std::string(""), expected));
  EXPECT_FALSE(proxy_auth_accepted(std::nullopt, expected));
  // Without an expected value nothing gets through, not even an empty credential.
  EXPECT_FALSE(proxy_auth_accepted(std::string(""), SecretString()));
  EXPECT_FALSE(proxy_auth_accepted(std::nullopt, SecretString()));
}

TEST(ConnectFront, TargetGuard) {
  using V = TargetVerdict;
  struct Case {
    std::string_view host;
    V guarded;  // allow_private off
    V open;     // allow_private on
  };
  const Case cases[] = {
      {"example.com", V::Allowed, V::Allowed},
      {"localhost", V::Allowed, V::Allowed},  // names are not resolved here
      {"under_score.example.", V::Allowed, V::Allowed},
      {"1234.example", V::Allowed, V::Allowed},
      {"127.0.0.1", V::BlockedLiteral, V::Allowed},
      {"169.254.169.254", V::BlockedLiteral, V::Allowed},
      {"10.1.2.3", V::BlockedLiteral, V::Allowed},
      {"8.8.8.8", V::Allowed, V::Allowed},
      {"127.000.0.1", V::Allowed, V::Allowed},  // not a literal in the strict form: left to the resolver
      {"127.1", V::Allowed, V::Allowed},
      {"::1", V::BlockedLiteral, V::Allowed},
      {"::ffff:127.0.0.1", V::BlockedLiteral, V::Allowed},
      {"fd00:ec2::254", V::BlockedLiteral, V::Allowed},
      {"2606:4700::1111", V::Allowed, V::Allowed},
      {"fe80::1%eth0", V::BlockedLiteral, V::Allowed},
      {"2606:4700::1111%1", V::BlockedLiteral, V::Allowed},
      {"name%zone", V::BlockedLiteral, V::Allowed},
      {"127.0.0.01", V::Allowed, V::Allowed},  // leading zero: a name, for the guarded resolver
      {"::ffff:10.0.0.1", V::BlockedLiteral, V::Allowed},
      {"::1.2.3.4", V::BlockedLiteral, V::Allowed},  // IPv4-compatible
      {"FE80::1", V::BlockedLiteral, V::Allowed},
      {"::1%lo", V::BlockedLiteral, V::Allowed},
      // Hosts no later step could treat consistently are refused whatever the opt-in.
      {"", V::Malformed, V::Malformed},
      {"evil.example#.bank.example", V::Malformed, V::Malformed},
      {"evil.example/.bank.example", V::Malformed, V::Malformed},
      {"evil.example?.bank.example", V::Malformed, V::Malformed},
      {"user@bank.example", V::Malformed, V::Malformed},
      {"evil\\bank.example", V::Malformed, V::Malformed},
      {"[::1]", V::Malformed, V::Malformed},
      {"a b", V::Malformed, V::Malformed},
      {"a\x7f", V::Malformed, V::Malformed},
      {"a\tb", V::Malformed, V::Malformed},
      {"b\xc3\xa4nk.example", V::Malformed, V::Malformed},
      {"example.com:80:90", V::Malformed, V::Malformed},
      {"fe80::1%", V::Malformed, V::Malformed},
      {"fe80::1%x.bank.example", V::Malformed, V::Malformed},
      {"::gg", V::Malformed, V::Malformed},
      {"1:2:3:4:5:6:7:8:9", V::Malformed, V::Malformed},
      {"::1%lo%1", V::Malformed, V::Malformed},
      {"::ffff:1.2.3.04", V::Malformed, V::Malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_connect_target(c.host, false), c.guarded) << c.host;
    EXPECT_EQ(check_connect_target(c.host, true), c.open) << c.host;
  }
}

// ---- over loopback ----------------------------------------------------------------------------

// What the echo tunnel was given: the confirmed CONNECT without its slot.
struct Seen {
  std::string host;
  std::uint16_t port = 0;
  std::string leftover;
};

// Every confirmed CONNECT the echo tunnel was handed, over all connections of one test.
struct SeenLog {
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<Seen> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};
SeenLog& seen_log() {
  static SeenLog log;
  return log;
}

// Echoes the bytes read after the head, then everything else, and records what it was given.
asio::awaitable<void> echo_tunnel(tcp::socket& client, ConfirmedConnect& confirmed) {
  {
    std::lock_guard lock(seen_log().mu);
    seen_log().seen.push_back(Seen{confirmed.host, confirmed.port, confirmed.leftover});
  }
  auto first = asio::async_write(client, asio::buffer(confirmed.leftover), asio::as_tuple(asio::use_awaitable));
  co_await std::move(first);
  char buf[1024];
  for (;;) {
    auto rd = client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(rd);
    if (ec) break;
    auto wr = asio::async_write(client, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    co_await std::move(wr);
  }
}

class FrontOverLoopback : public ::testing::Test {
 protected:
  void start(std::size_t slots = 4, bool allow_private = false) {
    auto state = test::make_state(slots);
    state->allow_private = allow_private;
    state->limits.preamble_deadline = 10s;
    state->limits.slot_wait_deadline = 100ms;
    {
      std::lock_guard lock(seen_log().mu);
      seen_log().seen.clear();
    }
    state_ = state;
    server_ = std::make_unique<LoopServer>(state, nullptr, test::front_then<echo_tunnel>);
  }
  void TearDown() override {
    if (!server_) return;
    // Every way out gives back what it held.
    EXPECT_TRUE(test::eventually([&] { return test::settled(*state_); }));
    server_.reset();
    EXPECT_TRUE(test::all_returned(*state_));
  }

  // One connection that sends bytes and reads until the server closes.
  std::string exchange(std::string_view bytes) {
    Client c(server_->port());
    EXPECT_TRUE(c.connected());
    c.send(bytes);
    return c.read_all();
  }

  StderrCapture log_;
  std::shared_ptr<ProxyState> state_;
  std::unique_ptr<LoopServer> server_;
};

TEST_F(FrontOverLoopback, WrongOrMissingCredentialGets407) {
  start();
  const std::string heads[] = {
      connect_head("example.test:443", ""),
      connect_head("example.test:443", "Proxy-Authorization: Basic cXVvcmJlbHQ6d3Jvbmc="),
      connect_head("example.test:443", "Proxy-Authorization: basic cXVvcmJlbHQ6dG9rZW4="),
      // Only the last line counts.
      connect_head("example.test:443", good_auth_line() + "\r\nProxy-Authorization: Basic eA=="),
  };
  for (const auto& head : heads) {
    EXPECT_EQ(exchange(head), REPLY_407) << head;
  }
  ASSERT_TRUE(test::eventually([&] {
    return log_.text().size() >= 4 * std::string_view(
                                         "proxy: 407 \u2014 CONNECT rejected, bad or missing "
                                         "Proxy-Authorization\n")
                                         .size();
  }));
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += "proxy: 407 \u2014 CONNECT rejected, bad or missing Proxy-Authorization\n";
  EXPECT_EQ(log_.text(), expected);
  EXPECT_TRUE(seen_log().get().empty());
}

TEST_F(FrontOverLoopback, GoodConnectGets200AndTheHandlerTheLeftoverBytes) {
  start();
  Client c(server_->port());
  const std::string head = connect_head(
      "[2606:4700::1111]:8443", "proxy-authorization:   " + std::string(proxy_auth_value("token").view()) + "  ");
  c.send(head + "\x16\x03\x01HELLO");  // the head and the start of a ClientHello in one write
  EXPECT_EQ(c.read_exactly(REPLY_200.size()), REPLY_200);
  EXPECT_EQ(c.read_exactly(8), "\x16\x03\x01HELLO");
  c.send("more");
  EXPECT_EQ(c.read_exactly(4), "more");
  c.close();
  ASSERT_TRUE(log_.wait_for("CONNECT 2606:4700::1111:8443\n"));
  const auto seen = seen_log().get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "2606:4700::1111");
  EXPECT_EQ(seen[0].port, 8443);
  EXPECT_EQ(seen[0].leftover, "\x16\x03\x01HELLO");
  // A tunnel slot is held while the tunnel runs, the connection permit no longer.
  EXPECT_TRUE(test::eventually([&] { return state_->tunnel_slots->available() == 4; }));
  EXPECT_EQ(log_.text(), "CONNECT 2606:4700::1111:8443\n");
}

TEST_F(FrontOverLoopback, TunnelHoldsASlotButNoConnectionPermit) {
  start();
  Client c(server_->port());
  c.send(connect_head("example.test", good_auth_line()));
  EXPECT_EQ(c.read_exactly(REPLY_200.size()), REPLY_200);
  EXPECT_TRUE(test::eventually([&] {
    return state_->tunnel_slots->available() == 3 &&
           state_->connection_permits->available() + 1 == state_->connection_permits->capacity();
  }));
}

TEST_F(FrontOverLoopback, BlockedLiteralsGet403) {
  start();
  EXPECT_EQ(exchange(connect_head("127.0.0.1:22", good_auth_line())), REPLY_403);
  EXPECT_EQ(exchange(connect_head("169.254.169.254", good_auth_line())), REPLY_403);
  EXPECT_EQ(exchange(connect_head("[fe80::1%25eth0]:443", good_auth_line())), REPLY_403);
  ASSERT_TRUE(log_.wait_for("literal fe80::1%25eth0\n"));
  EXPECT_EQ(log_.text(),
            "CONNECT 127.0.0.1:22\n"
            "QB-5070: refusing CONNECT to blocked IP literal 127.0.0.1\n"
            "CONNECT 169.254.169.254:443\n"
            "QB-5070: refusing CONNECT to blocked IP literal 169.254.169.254\n"
            "CONNECT fe80::1%25eth0:443\n"
            "QB-5070: refusing CONNECT to blocked IP literal fe80::1%25eth0\n");
  EXPECT_TRUE(seen_log().get().empty());
}

TEST_F(FrontOverLoopback, PrivateOptInOpensLiteralsButNotMalformedHosts) {
  start(4, true);
  Client c(server_->port());
  c.send(connect_head("127.0.0.1:22", good_auth_line()));
  EXPECT_EQ(c.read_exactly(REPLY_200.size()), REPLY_200);
  c.close();
  EXPECT_EQ(exchange(connect_head("evil.example#.bank.example:443", good_auth_line())), REPLY_403);
  ASSERT_TRUE(log_.wait_for("malformed host"));
  EXPECT_EQ(log_.text(),
            "CONNECT 127.0.0.1:22\n"
            "CONNECT evil.example#.bank.example:443\n"
            "QB-5070: refusing CONNECT to malformed host evil.example#.bank.example\n");
}

TEST_F(FrontOverLoopback, HostIsSanitisedInEveryLine) {
  start();
  EXPECT_EQ(exchange(connect_head("a\u202eb:443", good_auth_line())), REPLY_403);
  ASSERT_TRUE(log_.wait_for("malformed host"));
  const std::string text = log_.text();
  EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(FrontOverLoopback, NoFreeSlotGets503AfterTheWait) {
  start(1);
  SemaphorePermit only = state_->tunnel_slots->try_acquire();
  ASSERT_TRUE(only);
  EXPECT_EQ(exchange(connect_head("example.test:8443", good_auth_line())), REPLY_503);
  ASSERT_TRUE(log_.wait_for("\n"));
  EXPECT_EQ(log_.text(), "QB-5074: all 1 tunnel slots busy; refusing CONNECT to example.test\n");
  only.release();
  // Once the slot is back the same request goes through.
  Client c(server_->port());
  c.send(connect_head("example.test:8443", good_auth_line()));
  EXPECT_EQ(c.read_exactly(REPLY_200.size()), REPLY_200);
}

TEST_F(FrontOverLoopback, BrokenPreamblesCloseWithoutReplyAndOneLine) {
  start();
  struct Case {
    std::string bytes;
    bool close_write;
    std::string_view line;
  };
  const Case cases[] = {
      {std::string(9000, 'a'), false, "QB-5071: CONNECT preamble too large\n"},
      {"CONNECT a:1 HTTP/1.1\nHost: a\r\n\r\n", false, "QB-5071: CONNECT preamble not strictly CRLF-framed\n"},
      {"CONNECT a:1 HTTP/1.1\r\nX: \xc3\x28\r\n\r\n", false, "QB-5071: CONNECT preamble not valid UTF-8\n"},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", false, "QB-5071: only CONNECT is supported\n"},
      {"connect a:443 HTTP/1.1\r\n\r\n", false, "QB-5071: only CONNECT is supported\n"},
      {"\r\n\r\n", false, "QB-5071: only CONNECT is supported\n"},
      {"CONNECT\r\n\r\n", false, "QB-5071: CONNECT missing target\n"},
      // Ended by LF LF only: never complete.
      {"CONNECT a:443 HTTP/1.1\n\n", true, "QB-5071: client closed before CONNECT\n"},
      {"", true, "QB-5071: client closed before CONNECT\n"},
  };
  for (const auto& c : cases) {
    const std::string before = log_.text();
    Client client(server_->port());
    client.send(c.bytes);
    if (c.close_write) client.shutdown_write();
    EXPECT_EQ(client.read_all(), "") << c.line;
    ASSERT_TRUE(test::eventually([&] { return log_.text().size() > before.size(); })) << c.line;
    ASSERT_TRUE(test::eventually([&] { return test::settled(*state_); }));
    EXPECT_EQ(log_.text().substr(before.size()), c.line);
  }
}

TEST_F(FrontOverLoopback, SlowHeadTimesOut) {
  auto state = test::make_state(4);
  state->limits.preamble_deadline = 150ms;
  state_ = state;
  server_ = std::make_unique<LoopServer>(state);
  Client c(server_->port());
  c.send("CONNECT example.test:443 HTTP/1.1\r\n");
  EXPECT_EQ(c.read_all(), "");
  ASSERT_TRUE(log_.wait_for("\n"));
  EXPECT_EQ(log_.text(), "QB-5071: CONNECT read timed out\n");
}

TEST_F(FrontOverLoopback, NoHandlerClosesAfterThe200) {
  auto state = test::make_state(4);
  state_ = state;
  server_ = std::make_unique<LoopServer>(state);
  EXPECT_EQ(exchange(connect_head("example.test", good_auth_line())), REPLY_200);
}

// Answers one plain HTTP request inside the tunnel.
asio::awaitable<void> hello_tunnel(tcp::socket& client, ConfirmedConnect& confirmed) {
  std::string got = std::move(confirmed.leftover);
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto rd = client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(rd);
    if (ec) co_return;
    got.append(buf, n);
  }
  static constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  auto wr = asio::async_write(client, asio::buffer(reply.data(), reply.size()), asio::as_tuple(asio::use_awaitable));
  co_await std::move(wr);
}

TEST(ConnectFrontCurl, RealClientThroughTheTunnel) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  StderrCapture log;
  auto state = test::make_state(4);
  LoopServer server(state, nullptr, test::front_then<hello_tunnel>);
  const std::string proxy = fmt::format("127.0.0.1:{}", server.port());

  test::ProcessOptions ok;
  ok.args = {"-sS", "-p", "--proxy", "http://quorbelt:token@" + proxy, "http://example.test:8080/"};
  ok.env_unset = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
  ok.timeout = std::chrono::seconds(30);
  auto r = test::run_process("/usr/bin/curl", ok);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello");

  test::ProcessOptions bad = ok;
  bad.args[3] = "http://quorbelt:nope@" + proxy;
  auto refused = test::run_process("/usr/bin/curl", bad);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("407"), std::string::npos) << refused.err;
  ASSERT_TRUE(log.wait_for("Proxy-Authorization\n"));
  EXPECT_EQ(log.text(),
            "CONNECT example.test:8080\n"
            "proxy: 407 \u2014 CONNECT rejected, bad or missing Proxy-Authorization\n");
}

}  // namespace
}  // namespace qb
