#include "proxy/tunnel_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/eventually.h"
#include "support/pass_through_service.h"
#include "tls/platform_roots.h"

namespace qb::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

UpstreamPki::UpstreamPki() {
  write_file(dir / "roots.pem", ca.cert_pem);
  // The environment must be set before platform_roots runs, so that the roots it returns are the
  // ones read from the test CA file.
  env.set("SSL_CERT_FILE", (dir / "roots.pem").string()).unset("SSL_CERT_DIR");
  roots = platform_roots();
}

UpstreamPki& pki() {
  // A function-local static is built once per process, on the first call, and later calls share
  // it.
  static UpstreamPki p;
  return p;
}

TestProxy::TestProxy(ProxyOptions o) {
  auto ca = load_or_create_ca(dir_.path());
  if (!ca) throw std::runtime_error(ca.error().display());
  state_.ca = *ca;
  write_file(dir_ / "proxy-ca.pem", state_.ca->cert_pem());
  // Roots given in the options win; otherwise the upstream test CA's roots from pki are used.
  auto up = build_upstream_client(rt_.blocking(), o.allow_private, o.roots ? *o.roots : pki().roots, o.upstream);
  if (!up) throw std::runtime_error(up.error().display());
  auto tls = build_tunnel_tls();
  if (!tls) throw std::runtime_error(tls.error().display());
  state_.blocking = &rt_.blocking();
  state_.tls = *tls;
  state_.upstream = *up;
  state_.service = std::make_shared<PassThroughService>();
  state_.limits.tunnel = o.limits;
  // Port 0 lets the kernel pick a free port, and port_ reads it back after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // The loop is spawned last because handle reads state_, which must already be filled.
  asio::co_spawn(acceptor_.get_executor(), accept_loop(this), asio::detached);
}

TestProxy::~TestProxy() { rt_.shutdown(); }

std::vector<std::string> TestProxy::errors() {
  std::lock_guard lock(mu_);
  return errors_;
}

std::size_t TestProxy::tunnels_done() {
  std::lock_guard lock(mu_);
  return done_;
}

bool TestProxy::wait_tunnels(std::size_t n) {
  return eventually([&] { return tunnels_done() >= n; });
}

// As serve's loop: each tunnel pinned to the context with the fewest live ones.
asio::awaitable<void> TestProxy::accept_loop(TestProxy* p) {
  while (true) {
    auto [ec, accepted] = co_await p->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // An accept error, such as the acceptor closing at shutdown, ends the loop.
    if (ec) co_return;
    WorkerContexts::Lease lease = p->rt_.workers().lease();
    asio::io_context& home = lease.context();
    tcp::socket sock(home);
    // The accepted socket is tied to the acceptor's context, so its descriptor moves into a socket
    // on the leased context and all tunnel I/O runs there.
    sock.assign(tcp::v4(), accepted.release());
    asio::co_spawn(home, handle(p, std::move(sock), std::move(lease)), asio::detached);
  }
}

// The CONNECT front reduced to what the tunnel needs: the target, the 200, the leftover. The
// lease ends before the tunnel counts as done, so the next tunnel a test opens after waiting
// for it lands on the same context.
asio::awaitable<void> TestProxy::handle(TestProxy* p, tcp::socket sock, WorkerContexts::Lease lease) {
  std::string data;
  auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(data), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string head = data.substr(0, n);
  // n counts up to the blank line, but the read may go further: a ClientHello sent in the same
  // write as the head lands in leftover.
  std::string leftover = data.substr(n);
  std::string authority = head.substr(8, head.find(' ', 8) - 8);
  std::string host;
  std::string port_text;
  // For a bracketed IPv6 target such as "[::1]:443", the host is "::1" and the port text starts
  // two characters after ']', giving "443".
  if (authority.front() == '[') {
    host = authority.substr(1, authority.find(']') - 1);
    port_text = authority.substr(authority.find(']') + 2);
  } else {
    host = authority.substr(0, authority.rfind(':'));
    port_text = authority.substr(authority.rfind(':') + 1);
  }
  auto port = static_cast<std::uint16_t>(std::stoi(port_text));
  static constexpr std::string_view kOk = "HTTP/1.1 200 Connection Established\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kOk), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  auto op = serve_tunnel(p->state_, std::move(sock), std::move(leftover), std::move(host), port);
  ProxyResult<void> r = co_await std::move(op);
  lease.release();
  std::lock_guard lock(p->mu_);
  // The tunnel counts as done whether or not it failed, and only failures leave an error text.
  if (!r) p->errors_.push_back(r.error().display());
  ++p->done_;
}

ProcessResult curl(const TestProxy& p, std::vector<std::string> args) {
  ProcessOptions o;
  o.args = {"-sS", "--proxy", fmt::format("http://127.0.0.1:{}", p.port()), "--cacert", p.ca_file()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // The proxy variables are unset so that curl uses only the --proxy given above.
  o.env_unset = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
  o.timeout = 120s;
  return run_process("/usr/bin/curl", o);
}

RawAgent::RawAgent(const TestProxy& proxy, const RawOptions& o) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The 20-second receive timeout makes a stalled recv return -1, which ends the reply loop below
  // and every pull loop.
  timeval tv{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect");
  }
  // OpenSSL never touches the socket: its output is taken from wbio_ and sent, and input read from
  // fd_ is written into rbio_.
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(ctx_.get(), o.max_version);
  SSL_CTX_load_verify_locations(ctx_.get(), proxy.ca_file().c_str(), nullptr);
  // The handshake completes even when verification fails, and verify_result reports the outcome
  // afterwards.
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
  ssl_.reset(SSL_new(ctx_.get()));
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_.get(), rbio_, wbio_);
  SSL_set_connect_state(ssl_.get());
  if (!o.sni.empty()) SSL_set_tlsext_host_name(ssl_.get(), o.sni.c_str());
  if (!o.alpn.empty()) {
    std::string wire;
    // ALPN wire format puts a length byte before each name, so {"h2"} becomes "\x02h2".
    for (const auto& p : o.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  // This call cannot finish; it only leaves the ClientHello in wbio_, which is drained into the
  // first send.
  SSL_do_handshake(ssl_.get());
  std::string first =
      fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: x\r\n\r\n", o.connect_host, o.connect_port) + drain_wbio();
  send_all(first);
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd_);
      throw std::runtime_error("no CONNECT reply");
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Bytes after the reply head are already TLS from the tunnel and must reach OpenSSL before the
  // next handshake step.
  std::string rest = got.substr(got.find("\r\n\r\n") + 4);
  BIO_write(rbio_, rest.data(), static_cast<int>(rest.size()));
  while (true) {
    int r = SSL_do_handshake(ssl_.get());
    send_all(drain_wbio());
    if (r == 1) {
      handshake_ok_ = true;
      break;
    }
    // Any error other than WANT_READ, or a closed or timed-out socket, ends the loop with
    // handshake_ok_ still false.
    if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ || !pull()) break;
  }
  // The error queue is cleared so that a failed handshake leaves nothing for later OpenSSL calls
  // to see.
  ERR_clear_error();
}

RawAgent::~RawAgent() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RawAgent::alpn() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::string RawAgent::peer_der() const {
  unsigned char* out = nullptr;
  const int n = i2d_X509(peer(), &out);
  // i2d_X509 allocated out; owned frees it after the copy into the returned string.
  const OpensslBytesPtr owned(out);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

bool RawAgent::session_has_ticket() const {
  // The session stays the connection's: no reference of its own to drop.
  const SSL_SESSION* s = SSL_get_session(ssl_.get());
  return s && SSL_SESSION_has_ticket(s);
}

void RawAgent::write(std::string_view text) {
  SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size()));
  send_all(drain_wbio());
}

std::string RawAgent::read_record() {
  while (true) {
    char buf[16384];
    int n = SSL_read(ssl_.get(), buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    // Bytes that SSL_read queued for the peer are sent before blocking on more input.
    send_all(drain_wbio());
    // An empty string means the connection ended, errored or timed out.
    if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || !pull()) return {};
  }
}

bool RawAgent::read_until(std::string& out, std::string_view until) {
  while (out.find(until) == std::string::npos) {
    char buf[4096];
    int n = SSL_read(ssl_.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    send_all(drain_wbio());
    if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || !pull()) return false;
  }
  return true;
}

std::string RawAgent::drain_wbio() {
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void RawAgent::send_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and any error
    // stops the loop.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawAgent::pull() {
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // False on close, error or the receive timeout.
  if (n <= 0) return false;
  BIO_write(rbio_, buf, static_cast<int>(n));
  return true;
}

}  // namespace qb::test
