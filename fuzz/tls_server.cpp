// The TLS stream in the server role, as the tunnel runs it for an agent, fed arbitrary bytes: the
// input goes to the other end of a socket pair, which is then closed, and the stream's handshake
// (and the reads and a write after it, should one ever complete) must end, with no fault, within
// a bound. The first input byte splits the rest: with its high bit set, the first (low bits * 16)
// bytes come as bytes read before the stream began (the ClientHello sent with a CONNECT head).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/openssl_ptr.h"
#include "fuzz_check.h"
#include "tls/tls_stream.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A server context as the tunnel builds one: TLS 1.3 only, the agent-facing groups, no tickets,
// and a fresh self-signed P-256 leaf.
qb::UniquePtr<SSL_CTX> make_server_ctx() {
  qb::UniquePtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  qb::UniquePtr<X509> cert(X509_new());
  if (!key || !cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz.test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return nullptr;
  qb::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
    return nullptr;
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

SSL_CTX* server_ctx() {
  static const qb::UniquePtr<SSL_CTX> ctx = make_server_ctx();
  if (!ctx) qb::fuzz::fail("server context", __FILE__, __LINE__);
  return ctx.get();
}

asio::awaitable<void> serve(qb::TlsStream& s, asio::const_buffer already_read, bool& ended) {
  auto [hec, hn] = co_await s.async_handshake(qb::TlsStream::Role::server, already_read, use_tuple);
  (void)hn;
  if (!hec) {
    std::vector<char> buf(4096);
    for (int i = 0; i < 64; ++i) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      QB_FUZZ_CHECK(n <= buf.size());
      if (ec) break;
    }
    const char answer[] = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";
    auto [wec, wn] = co_await s.async_write_some(asio::buffer(answer, sizeof answer - 1), use_tuple);
    QB_FUZZ_CHECK(wn <= sizeof answer - 1);
    QB_FUZZ_CHECK(!wec || wn == 0 || wec == asio::error::operation_aborted);
  }
  ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t prefix = (data[0] & 0x80) ? std::min<std::size_t>(size - 1, (data[0] & 0x7f) * 16u) : 0;
  const std::uint8_t* rest = data + 1 + prefix;
  std::size_t rest_size = size - 1 - prefix;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) qb::fuzz::fail("socketpair", __FILE__, __LINE__);
  // The peer's bytes, as many as the pair holds, then the peer goes: our answers meet a closed end.
  while (rest_size > 0) {
    const ssize_t w = ::send(fds[1], rest, rest_size, MSG_DONTWAIT);
    if (w <= 0) break;
    rest += w;
    rest_size -= static_cast<std::size_t>(w);
  }
  ::close(fds[1]);

  asio::io_context io;
  bool ended = false;
  {
    tcp::socket sock(io);
    boost::system::error_code ec;
    sock.assign(tcp::v4(), fds[0], ec);
    if (ec) qb::fuzz::fail("assign", __FILE__, __LINE__);
    auto stream = std::make_unique<qb::TlsStream>(std::move(sock), server_ctx());
    QB_FUZZ_CHECK(stream->valid());
    asio::co_spawn(io, serve(*stream, asio::buffer(data + 1, prefix), ended), asio::detached);
    io.run_for(std::chrono::seconds(5));
    QB_FUZZ_CHECK(ended);
  }
  ERR_clear_error();
  return 0;
}
