// The tunnel on loopback for the tunnel and upstream tests: a small CONNECT acceptor in front of
// serve_tunnel with the real upstream client, the upstream's test CA handed through
// SSL_CERT_FILE, and curl or a raw OpenSSL client as the agent.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "crypto/openssl_ptr.h"
#include "proxy/front/connect_front.h"
#include "proxy/intercept/ca.h"
#include "proxy/intercept/tunnel.h"
#include "proxy/proxy_state.h"
#include "proxy/upstream/upstream.h"
#include "support/https_test_server.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qb::test {

// The upstream's CA, trusted through SSL_CERT_FILE as the platform store; one per process.
struct UpstreamPki {
  TempDir dir;
  TestCert ca = make_test_ca("tunnel test upstream CA");
  TestCert leaf = make_test_leaf(ca);
  std::vector<DerCert> roots;
  ScopedEnv env;
  UpstreamPki();
};
UpstreamPki& pki();

struct ProxyOptions {
  std::optional<std::vector<DerCert>> roots;  // default: the platform's (the upstream test CA)
  bool allow_private = true;
  TunnelLimits limits;
  UpstreamOptions upstream;
};

class TestProxy {
 public:
  explicit TestProxy(ProxyOptions o = {});
  ~TestProxy();

  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return (dir_ / "proxy-ca.pem").string(); }
  CaState& ca() { return *state_.ca; }
  UpstreamClient& upstream() { return *state_.upstream; }
  std::vector<std::string> errors();
  std::size_t tunnels_done();
  // Waits (without a time assertion) until n tunnels have ended.
  bool wait_tunnels(std::size_t n);

 private:
  static boost::asio::awaitable<void> accept_loop(TestProxy* p);
  static boost::asio::awaitable<void> handle(TestProxy* p, boost::asio::ip::tcp::socket sock,
                                             WorkerContexts::Lease lease);

  TempDir dir_;
  // Two worker contexts of one thread each, as serve runs them; each context's pooled upstream
  // connections close with it, whenever the client goes.
  Runtime rt_{2, 16};
  // The tunnel's parts; the front's stay unused here.
  ProxyState state_{proxy_auth_value("token")};
  boost::asio::ip::tcp::acceptor acceptor_{rt_.worker_context(0)};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> errors_;
  std::size_t done_ = 0;
};

// curl through the proxy, trusting its CA; args follow the proxy options.
ProcessResult curl(const TestProxy& p, std::vector<std::string> args);

// A raw TLS agent: sends the ClientHello in the same write as the CONNECT head, so the tunnel
// must take it from the bytes read after the head.
struct RawOptions {
  std::string connect_host = "127.0.0.1";
  std::uint16_t connect_port = 0;
  std::string sni = "other.example";
  std::vector<std::string> alpn;  // empty: no ALPN extension
  int max_version = TLS1_3_VERSION;
};

class RawAgent {
 public:
  RawAgent(const TestProxy& proxy, const RawOptions& o);
  ~RawAgent();
  RawAgent(const RawAgent&) = delete;
  RawAgent& operator=(const RawAgent&) = delete;

  bool handshake_ok() const { return handshake_ok_; }
  std::string alpn() const;
  long verify_result() const { return SSL_get_verify_result(ssl_.get()); }
  X509* peer() const { return SSL_get0_peer_certificate(ssl_.get()); }
  std::string peer_der() const;
  bool session_has_ticket() const;

  void write(std::string_view text);
  // The plain text of the next TLS record that carries data: one SSL_read never spans two.
  std::string read_record();
  // Reads until the text holds `until` or the connection ends; false at the end.
  bool read_until(std::string& out, std::string_view until);

 private:
  std::string drain_wbio();
  void send_all(std::string_view data);
  bool pull();

  int fd_ = -1;
  UniquePtr<SSL_CTX> ctx_;
  UniquePtr<SSL> ssl_;
  BIO* rbio_ = nullptr;  // both owned by ssl_
  BIO* wbio_ = nullptr;
  bool handshake_ok_ = false;
};

}  // namespace qb::test
