// A gate URL whose host is an IPv6 address with a zone: the zone only routes the connection, the
// certificate must still name the address, and a certificate for another name gets no request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/openssl_ptr.h"
#include "support/bounded_thread.h"
#include "support/https_test_server.h"
#include "vault/gate_agent.h"

namespace qb {
namespace {

// HTTPS on ::1, one connection at a time: each request gets 200 "named" and the connection closes.
class V6Gate {
 public:
  explicit V6Gate(const test::TestCert& leaf) : ctx_(SSL_CTX_new(TLS_server_method())) {
    // The server writes with plain write(2) through OpenSSL: a client gone must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    test::use_test_cert(ctx_.get(), leaf);
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    // Without IPv6 loopback there is no port: the test skips.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin6_port);
    thread_ = test::BoundedThread([this] { loop(); });
  }
  ~V6Gate() {
    stop_ = true;
    thread_.join_or_abort(test::kTeardownLimit, "the IPv6 gate");
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }  // 0 when it could not listen
  std::size_t requests() const { return requests_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    const UniquePtr<SSL> owned(SSL_new(ctx_.get()));
    SSL* ssl = owned.get();
    SSL_set_fd(ssl, c);
    std::string in;
    if (SSL_accept(ssl) == 1) {
      char buf[16384];
      std::size_t end;
      int n = 0;
      while ((end = in.find("\r\n\r\n")) == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
        in.append(buf, static_cast<std::size_t>(n));
      if (end != std::string::npos) {
        ++requests_;
        const std::string reply = test::http_response(200, "OK", "named", {"Connection: close"});
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
    }
    ERR_clear_error();
  }

  UniquePtr<SSL_CTX> ctx_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> requests_{0};
  test::BoundedThread thread_;
};

TEST(GateAgentZone, TheCertificateMustNameTheAddressWhateverTheZone) {
  const test::TestCert ca = test::make_test_ca("Gate Zone Test CA");
  struct Case {
    const char* what;
    const char* alt_names;
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"other name, zone by name", "DNS:wrong.example", "[::1%25lo]", false},
      {"other name, zone by number", "DNS:wrong.example", "[::1%251]", false},
      {"other name, no zone", "DNS:wrong.example", "[::1]", false},
      {"the address, zone by name", "IP:::1", "[::1%25lo]", true},
  };
  GateAgentSettings s;
  s.roots = {ca.der};
  GateAgent agent(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    V6Gate gate(test::make_test_leaf(ca, test::TestLeafSpec{.common_name = "::1", .alt_names = c.alt_names}));
    if (gate.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
    const std::string url = std::string("https://") + c.host + ":" + std::to_string(gate.port()) + "/gate";
    auto r = agent.post(url, "text/plain", "msg1", 1 << 20);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body, "named");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().phase, GatePhase::BeforeHead);
    }
    EXPECT_EQ(gate.requests(), c.accepted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qb
