// The tunnel end to end on loopback (tunnel_harness.h): what the agent sees of the terminating
// TLS, the requests and responses as they pass, and the tunnel's own limits.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/openssl_ptr.h"
#include "proxy/tunnel_harness.h"
#include "support/echo_upstream.h"
#include "support/eventually.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace qb {
namespace {

using test::curl;
using test::EchoUpstream;
using test::eventually;
using test::pki;
using test::ProxyOptions;
using test::RawAgent;
using test::RawOptions;
using test::StderrCapture;
using test::TempDir;
using test::TestProxy;
using namespace std::chrono_literals;

// Lowercases byte by byte. The cast to unsigned char keeps std::tolower defined for bytes above
// 127. Tests use it so header names match whatever their case on the wire.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One echo upstream and one proxy serve every test in the suite, and each test gets its own
// temporary directory. The upstream's request log outlives single tests, so each test finds its
// own request by a target prefix that no other test uses.
class TunnelEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo_ = new EchoUpstream(pki().leaf);
    proxy_ = new TestProxy();
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete echo_;
  }
  std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", echo_->port(), path); }
  // Walks the recorded requests from newest to oldest and returns the first whose target starts
  // with the prefix. An rfind at position 0 acts as a starts-with test. Returns nullopt when
  // nothing matches. Searching newest first picks the current loop iteration's request over
  // earlier ones with the same target.
  std::optional<test::EchoRecord> last_request(std::string_view target_prefix) const {
    auto all = echo_->requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->target.rfind(target_prefix, 0) == 0) return *it;
    return std::nullopt;
  }

  static EchoUpstream* echo_;
  static TestProxy* proxy_;
  TempDir tmp_;
};
// Set in SetUpTestSuite and deleted in TearDownTestSuite. The proxy goes first, before the
// upstream it forwards to.
EchoUpstream* TunnelEndToEnd::echo_ = nullptr;
TestProxy* TunnelEndToEnd::proxy_ = nullptr;

TEST_F(TunnelEndToEnd, HopByHopProxyAuthorizationAndCookiesAreStripped) {
  // With -D -, curl writes every response head to stdout, the CONNECT reply first. The Connection
  // header names X-Trace, so X-Trace must be dropped along with the standard hop-by-hop fields and
  // the proxy credential.
  auto r = curl(*proxy_, {"-D", "-", "-H", "Connection: X-Trace, close", "-H", "X-Trace: 1", "-H", "Keep-Alive: 5",
                          "-H", "TE: trailers", "-H", "Proxy-Authorization: Basic c2VjcmV0", "-H", "X-Kept: yes",
                          url("/echo?q=1#frag")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rec = last_request("/echo?q=1");
  ASSERT_TRUE(rec);
  // The fragment is not part of the target the upstream sees.
  EXPECT_EQ(rec->target, "/echo?q=1");
  for (auto name : {"connection", "x-trace", "keep-alive", "te", "proxy-authorization", "transfer-encoding"})
    EXPECT_FALSE(rec->has_header(name)) << name;
  EXPECT_EQ(rec->header("x-kept"), "yes");
  EXPECT_EQ(rec->header("host"), fmt::format("127.0.0.1:{}", echo_->port()));
  // The first head in the dump is the CONNECT reply.
  std::string rest = r.out.substr(r.out.find("\r\n\r\n") + 4);
  // Takes the second head, the relayed echo response, up to its blank line. If no blank line is
  // found, substr takes the rest of the dump.
  std::string head = lower(rest.substr(0, rest.find("\r\n\r\n")));
  EXPECT_NE(head.find("http/1.1 200 ok"), std::string::npos) << head;
  EXPECT_NE(head.find("x-upstream: echo"), std::string::npos);
  // None of these may appear in the relayed head. The colon in "x-hop:" limits that check to a
  // header name.
  for (auto name : {"set-cookie", "keep-alive", "x-hop:", "transfer-encoding"})
    EXPECT_EQ(head.find(name), std::string::npos) << name;
}

TEST_F(TunnelEndToEnd, LargeBodiesStreamBothWays) {
  // 20 MiB is 20971520 bytes; the appended "tail" makes the upload 20971524 bytes.
  const std::size_t n = 20 * 1024 * 1024;
  const std::string data = test::download_pattern(n) + "tail";
  test::write_file(tmp_ / "up.bin", data);
  const std::string want = test::sha256_hex(data);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  // The content-length case relies on curl's own framing of --data-binary. The chunked case forces
  // chunked transfer encoding through the header.
  const std::vector<Case> uploads = {{"content-length", {}}, {"chunked", {"-H", "Transfer-Encoding: chunked"}}};
  for (const auto& c : uploads) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--data-binary", "@" + (tmp_ / "up.bin").native(), "-o",
                                     (tmp_ / "back.bin").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(url("/stream-echo"));
    auto r = curl(*proxy_, args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto rec = last_request("/stream-echo");
    ASSERT_TRUE(rec);
    // The upstream's recorded size and hash show the body arrived whole. The hash of back.bin
    // shows the echoed stream came back whole.
    EXPECT_EQ(rec->body_size, data.size());
    EXPECT_EQ(rec->body_sha256, want);
    EXPECT_EQ(test::sha256_hex(test::read_file(tmp_ / "back.bin")), want);
  }
  const std::string want_down = test::sha256_hex(test::download_pattern(n));
  // For n = 20971520, the targets are "/download?n=20971520" and "/download?n=20971520&chunked=1".
  // Both must yield the same bytes.
  for (std::string q : {"", "&chunked=1"}) {
    SCOPED_TRACE(q);
    auto r = curl(*proxy_, {"-o", (tmp_ / "down.bin").string(), url(fmt::format("/download?n={}{}", n, q))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::sha256_hex(test::read_file(tmp_ / "down.bin")), want_down);
  }
}

TEST_F(TunnelEndToEnd, LargeHeadPasses) {
  // A 65536-byte header value. With -w %{http_code}, curl's stdout holds only the status.
  std::string big(64 * 1024, 'v');
  auto r = curl(*proxy_, {"-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Big: " + big, url("/echo?big")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  auto rec = last_request("/echo?big");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->header("x-big"), big);
}

TEST_F(TunnelEndToEnd, KeepAliveReusesTheTunnelAndTheUpstreamConnection) {
  auto before = proxy_->upstream().stats();
  // curl reuses one tunnel for the three URLs. Both checks show reuse on the upstream side too:
  // the first and third requests share an upstream connection, and the reuse counter rises by at
  // least two, once each for the second and third requests.
  auto r = curl(*proxy_, {"-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", url("/echo?ka=1"), url("/echo?ka=2"),
                          url("/echo?ka=3")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto r1 = last_request("/echo?ka=1");
  auto r3 = last_request("/echo?ka=3");
  ASSERT_TRUE(r1 && r3);
  EXPECT_EQ(r1->connection, r3->connection);
  auto after = proxy_->upstream().stats();
  EXPECT_GE(after.connections_reused - before.connections_reused, 2u);
}

TEST_F(TunnelEndToEnd, HeadKeepsContentLengthWithoutBody) {
  // -I sends HEAD. The reply announces 1000 bytes but carries none, so the proxy must not wait for
  // a body.
  auto r = curl(*proxy_, {"-I", url("/download?n=1000")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(lower(r.out).find("content-length: 1000"), std::string::npos) << r.out;
  // The tunnel stays in step: a GET after the HEAD on the same connection works.
  auto r2 = curl(*proxy_,
                 {"-I", url("/download?n=10"), "--next", "--proxy", fmt::format("http://127.0.0.1:{}", proxy_->port()),
                  "--cacert", proxy_->ca_file(), url("/download?n=10")});
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_NE(r2.out.find(test::download_pattern(10)), std::string::npos) << r2.out;
}

TEST_F(TunnelEndToEnd, ContinueIsAnsweredWhenTheBodyIsNeeded) {
  std::string data(300 * 1024, 'c');
  test::write_file(tmp_ / "c.bin", data);
  // --expect100-timeout 30 keeps curl waiting up to 30 s for the 100 instead of sending the body
  // after its short default. A passing test thus shows the interim response really travels back.
  auto r = curl(*proxy_, {"-D", "-", "-o", "/dev/null", "-H", "Expect: 100-continue", "--expect100-timeout", "30",
                          "--data-binary", "@" + (tmp_ / "c.bin").native(), url("/echo?continue")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 100 Continue"), std::string::npos) << r.out;
  auto rec = last_request("/echo?continue");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->body_size, data.size());
}

TEST_F(TunnelEndToEnd, EarlyRefusalDuringUploadReachesTheAgent) {
  test::write_file(tmp_ / "big.bin", std::string(20 * 1024 * 1024, 'u'));
  // An empty "Expect:" removes curl's automatic Expect header, so the 20 MiB body starts at once.
  // The 413 must reach the agent while the upload is still running. r.status is left unchecked
  // because curl may report an error from the unfinished send.
  auto r = curl(*proxy_, {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:", "--data-binary",
                          "@" + (tmp_ / "big.bin").native(), url("/early-413")});
  EXPECT_EQ(r.out, "413") << r.err;
}

// Uses its own proxy with 300 ms head and body-idle deadlines. A slow head must become a 504 with
// a one-line body; a stalled body must cut the transfer short.
TEST(TunnelDeadlines, SlowHeadStalledBodyAndIdleHeaderRead) {
  TempDir tmp;
  EchoUpstream echo(pki().leaf);
  ProxyOptions o;
  o.upstream.response_head_timeout = 300ms;
  o.upstream.body.idle = 300ms;
  TestProxy proxy(o);
  StderrCapture err;
  const std::string base = fmt::format("https://127.0.0.1:{}", echo.port());

  auto slow = curl(proxy, {"-D", "-", base + "/slow-head"});
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_NE(slow.out.find("HTTP/1.1 504 Gateway Timeout"), std::string::npos) << slow.out;
  EXPECT_NE(slow.out.find("\r\n\r\nQB-5070: upstream timed out\n"), std::string::npos) << slow.out;

  auto stall = curl(proxy, {"-o", "/dev/null", base + "/stall-body"});
  EXPECT_EQ(stall.status, 18) << stall.err;  // CURLE_PARTIAL_FILE: the truncation shows
  // Both tunnels must have ended before the log and the error list are read.
  ASSERT_TRUE(proxy.wait_tunnels(2));
  echo.release();
  err.restore();
  std::string log = err.text();
  EXPECT_NE(
      log.find(fmt::format("QB-5070: upstream https://127.0.0.1:{}/slow-head: response header timeout\n", echo.port())),
      std::string::npos)
      << log;
  auto errors = proxy.errors();
  // Only the stalled body counts as a tunnel error. The slow head was answered with a 504 and
  // shows only on standard error.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "QB-5071: serve tunnel: QB-5072: body made no progress within the idle timeout; tearing down the tunnel");
}

// With private addresses refused, localhost resolves only to blocked addresses. The agent gets a
// 502, the reason goes to standard error, and the upstream never sees a request.
TEST(TunnelGuard, NameResolvingOnlyToBlockedAddressesGives502) {
  TempDir tmp;
  EchoUpstream echo(pki().leaf);
  ProxyOptions o;
  o.allow_private = false;
  TestProxy proxy(o);
  StderrCapture err;
  auto r = curl(proxy, {"-D", "-", fmt::format("https://localhost:{}/echo", echo.port())});
  err.restore();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 502 Bad Gateway"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\n\r\nQB-5070: upstream connection failed\n"), std::string::npos) << r.out;
  EXPECT_NE(err.text().find(fmt::format("QB-5070: upstream https://localhost:{}/echo: QB-5070: localhost resolves "
                                        "only to blocked (private/link-local/IMDS) addresses\n",
                                        echo.port())),
            std::string::npos)
      << err.text();
  EXPECT_TRUE(echo.requests().empty());
}

// Tight limits, 300 ms for header reads and body idle and 500 ms for handshakes, let timeouts fire
// quickly. The shared proxy keeps errors from earlier tests, so each test counts only those after
// an index it takes first.
class TunnelTlsServer : public ::testing::Test {
 protected:
  // Waits until a tunnel error equal to `want` was recorded after the first `before` ones;
  // returns how many such errors there are.
  static std::size_t wait_error(std::size_t before, const std::string& want) {
    // Counts exact matches after index `before`; the cast to long allows the iterator arithmetic.
    // Counting again after the wait means a duplicate shows up as 2 or more.
    auto count = [&] {
      auto errors = proxy_->errors();
      return static_cast<std::size_t>(std::count(errors.begin() + static_cast<long>(before), errors.end(), want));
    };
    eventually([&] { return count() > 0; });
    return count();
  }
  static void SetUpTestSuite() {
    echo_ = new EchoUpstream(pki().leaf);
    ProxyOptions o;
    o.limits.header_read_timeout = 300ms;
    o.limits.handshake_deadline = 500ms;
    o.upstream.body.idle = 300ms;
    proxy_ = new TestProxy(o);
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete echo_;
  }
  RawOptions opts() const {
    RawOptions o;
    // Agents CONNECT to the echo upstream unless a test overrides connect_port.
    o.connect_port = echo_->port();
    return o;
  }
  static EchoUpstream* echo_;
  static TestProxy* proxy_;
};
EchoUpstream* TunnelTlsServer::echo_ = nullptr;
TestProxy* TunnelTlsServer::proxy_ = nullptr;

TEST_F(TunnelTlsServer, LeafIsForTheConnectHostWhateverTheSniAndIsCached) {
  RawAgent a(*proxy_, opts());
  ASSERT_TRUE(a.handshake_ok());
  EXPECT_EQ(a.verify_result(), X509_V_OK);
  EXPECT_EQ(X509_check_ip_asc(a.peer(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(a.peer(), "other.example", 0, 0, nullptr), 1);
  EXPECT_TRUE(proxy_->ca().leaf_cache().contains("127.0.0.1"));
  RawAgent b(*proxy_, opts());
  ASSERT_TRUE(b.handshake_ok());
  EXPECT_EQ(a.peer_der(), b.peer_der());
}

TEST_F(TunnelTlsServer, AlpnAndVersions) {
  struct Case {
    std::vector<std::string> alpn;
    int max_version;
    bool ok;
    std::string selected;
  };
  // Handshakes succeed only when http/1.1 or no protocol is offered and TLS 1.3 is allowed. An
  // h2-only offer, or a maximum of TLS 1.2, must fail.
  const std::vector<Case> cases = {
      {{}, TLS1_3_VERSION, true, ""},
      {{"http/1.1"}, TLS1_3_VERSION, true, "http/1.1"},
      {{"h2", "http/1.1"}, TLS1_3_VERSION, true, "http/1.1"},
      {{"h2"}, TLS1_3_VERSION, false, ""},
      {{}, TLS1_2_VERSION, false, ""},
  };
  for (const auto& c : cases) {
    // {:x} prints the version in hex; TLS1_3_VERSION (0x0304) shows as "304".
    SCOPED_TRACE(fmt::format("alpn {} max {:x}", fmt::join(c.alpn, ","), c.max_version));
    RawOptions o = opts();
    o.alpn = c.alpn;
    o.max_version = c.max_version;
    // Taken before the handshake, so only this case's failure is searched for.
    std::size_t before = proxy_->errors().size();
    RawAgent a(*proxy_, o);
    EXPECT_EQ(a.handshake_ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a.alpn(), c.selected);
    } else {
      auto found = [&] {
        auto errors = proxy_->errors();
        return std::any_of(errors.begin() + static_cast<long>(before), errors.end(),
                           [](const std::string& e) { return e.rfind("QB-5071: MITM handshake: ", 0) == 0; });
      };
      // The failure is recorded asynchronously, hence the wait.
      EXPECT_TRUE(eventually(found));
    }
  }
}

TEST_F(TunnelTlsServer, NoSessionTicketAndRequestsServed) {
  RawAgent a(*proxy_, opts());
  ASSERT_TRUE(a.handshake_ok());
  a.write(fmt::format("GET /echo?raw HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", echo_->port()));
  std::string resp;
  // Reading up to the "body-sha256: " field is enough to see the status line. No session ticket
  // may have been issued.
  ASSERT_TRUE(a.read_until(resp, "body-sha256: "));
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
  EXPECT_FALSE(a.session_has_ticket());
}

TEST_F(TunnelTlsServer, ResponseHeadLeavesInOneRecordWithTheBodyBytesThatCameWithIt) {
  // The upstream sends the head and 10 of 1000 body bytes at once, then stalls.
  RawAgent a(*proxy_, opts());
  ASSERT_TRUE(a.handshake_ok());
  a.write(fmt::format("GET /stall-body HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", echo_->port()));
  // The upstream sends the head and 10 body bytes together. The first record the agent reads must
  // carry both, ending with the blank line and then "0123456789".
  std::string first = a.read_record();
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n0123456789")) << first;
}

TEST_F(TunnelTlsServer, HeaderReadTimeoutClosesIdleAndHalfSentHeads) {
  std::size_t before = proxy_->errors().size();
  {
    RawAgent idle(*proxy_, opts());
    ASSERT_TRUE(idle.handshake_ok());
    std::string out;
    // read_until returns false once the proxy closes the connection after the 300 ms header-read
    // limit.
    EXPECT_FALSE(idle.read_until(out, "never"));  // closed by the proxy
  }
  {
    RawAgent half(*proxy_, opts());
    ASSERT_TRUE(half.handshake_ok());
    // The head lacks its final blank line, so it stays half-sent.
    half.write("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    std::string out;
    EXPECT_FALSE(half.read_until(out, "never"));
  }
  // The idle tunnel ends quietly; the half-sent head is reported.
  EXPECT_EQ(wait_error(before, "QB-5071: serve tunnel: read header from client timeout"), 1u);
}

TEST_F(TunnelTlsServer, StalledRequestBodyFailsTheExchange) {
  TempDir tmp;
  RawAgent a(*proxy_, opts());
  ASSERT_TRUE(a.handshake_ok());
  StderrCapture err;
  // Declares 100 body bytes but sends 10. The 300 ms body-idle limit then fails the exchange with
  // a 502. read_until's result is unchecked; the checks on resp fail if the read ended early.
  a.write(fmt::format("POST /echo?stall HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n0123456789",
                      echo_->port()));
  std::string resp;
  a.read_until(resp, "failed\n");
  err.restore();
  EXPECT_EQ(resp.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << resp;
  EXPECT_NE(resp.find("\r\n\r\nQB-5070: upstream connection failed\n"), std::string::npos) << resp;
  EXPECT_NE(err.text().find(fmt::format("QB-5070: upstream https://127.0.0.1:{}/echo: QB-5072: body made no progress "
                                        "within the idle timeout; tearing down the tunnel\n",
                                        echo_->port())),
            std::string::npos)
      << err.text();
}

// An upstream that keeps the plain text of each connection's first record, then answers and closes;
// the connection is held so that body bytes still coming draw no reset.
class FirstRecordUpstream {
 public:
  // Registers the serve handler before starting the server, so the first connection already uses
  // it.
  FirstRecordUpstream() : server_(pki().leaf, {.max_workers = 0, .hold_finished = true}) {
    test::TlsTestHandlers h;
    h.serve = [this](int fd, std::size_t) { serve(fd); };
    server_.start(std::move(h));
  }
  ~FirstRecordUpstream() { server_.stop(); }
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  void serve(int fd) {
    // Owns the SSL object for this connection, freeing it on return.
    UniquePtr<SSL> owned(SSL_new(server_.tls_context()));
    SSL* ssl = owned.get();
    SSL_set_fd(ssl, fd);
    char buf[16384];
    // A single SSL_read returns at most one record's plaintext, and 16384 bytes is the largest a
    // record can hold. A failed accept or read leaves n at or below zero, so nothing is stored or
    // answered.
    int n = SSL_accept(ssl) == 1 ? SSL_read(ssl, buf, sizeof buf) : 0;
    if (n > 0) {
      {
        std::lock_guard lock(mu_);
        records_.emplace_back(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = test::http_response(200, "OK", "", {"Connection: close"});
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    // Clears OpenSSL's per-thread error queue so failures from this connection do not surface in
    // later calls on the thread.
    ERR_clear_error();
  }

  test::TlsTestServer server_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

TEST_F(TunnelTlsServer, RequestHeadLeavesInOneRecordWithTheBodyBytesAtHandUnlessTheAgentAwaitsA100) {
  FirstRecordUpstream up;
  struct Case {
    const char* name;
    std::string fields;
    std::string body;  // sent in one record with the head
    std::string after_head;
  };
  // Body bytes written with the head must share its record. In the chunked case, the first record
  // ends after the data chunk, before the final chunk. When the agent awaits a 100, the head must
  // leave alone, with no body bytes.
  const std::vector<Case> cases = {
      {"length", "Content-Length: 5\r\n", "hello", "hello"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "5\r\nhello\r\n"},
      {"100-continue", "Expect: 100-continue\r\nContent-Length: 5\r\n", "hello", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawOptions o = opts();
    o.connect_port = up.port();
    RawAgent a(*proxy_, o);
    ASSERT_TRUE(a.handshake_ok());
    const std::size_t before = up.records().size();
    // Head and body go out in one write, so the proxy has them at hand together.
    a.write(fmt::format("POST /up HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n{}", up.port(), c.fields, c.body));
    std::string resp;
    ASSERT_TRUE(a.read_until(resp, "HTTP/1.1 200 OK\r\n")) << resp;
    auto records = up.records();
    // Each connection stores just its first record, so each case adds exactly one.
    ASSERT_EQ(records.size(), before + 1);
    const std::string& first = records.back();
    EXPECT_EQ(first.rfind("POST /up HTTP/1.1\r\n", 0), 0u) << first;
    EXPECT_TRUE(first.ends_with("\r\n\r\n" + c.after_head)) << first;
  }
}

TEST_F(TunnelTlsServer, MalformedTargetGets400) {
  RawAgent a(*proxy_, opts());
  ASSERT_TRUE(a.handshake_ok());
  // '<' and '>' are not allowed in a request target.
  a.write("GET /a<b> HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string resp;
  a.read_until(resp, "\r\n\r\n");
  EXPECT_EQ(resp.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << resp;
}

TEST_F(TunnelTlsServer, ClientThatNeverStartsTlsIsDropped) {
  std::size_t before = proxy_->errors().size();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The 20 s receive timeout bounds the read loop if the proxy never closes.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy_->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo_->port());
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Only the CONNECT reply may arrive before the close.
  EXPECT_EQ(got, "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(wait_error(before, "QB-5071: MITM handshake timed out"), 1u);
}

}  // namespace
}  // namespace qb
