#include "tls/tls_stream.h"

#include "support/bounded_thread.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <csignal>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qb {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct CtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A server context with a fresh self-signed P-256 certificate, and a client that trusts anything.
CtxPtr server_ctx() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

CtxPtr client_ctx() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

std::vector<char> pattern(std::size_t n) {
  std::vector<char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  return v;
}

// A connected pair on loopback, the server's send buffer small so that writes meet a full socket.
struct Pair {
  asio::io_context io;
  CtxPtr sctx = server_ctx();
  CtxPtr cctx = client_ctx();
  std::unique_ptr<TlsStream> server;
  std::unique_ptr<TlsStream> client;

  Pair() {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket c(io);
    c.connect(acc.local_endpoint());
    tcp::socket s = acc.accept();
    s.set_option(asio::socket_base::send_buffer_size(8192));
    s.set_option(tcp::no_delay(true));
    c.set_option(tcp::no_delay(true));
    server = std::make_unique<TlsStream>(std::move(s), sctx.get());
    client = std::make_unique<TlsStream>(std::move(c), cctx.get());
    client->set_read_buffer(4 * (16 * 1024 + 256));
  }

  // Runs both sides to their end, or fails the test after the limit.
  void run() {
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(io.stopped()) << "the exchange did not finish in time";
  }
};

asio::awaitable<void> handshake(TlsStream& s, TlsStream::Role role, error_code& out) {
  auto [ec, n] = co_await s.async_handshake(role, use_tuple);
  out = ec;
}

// Records gathered for one send must all arrive, in order, however often the socket is full, and the
// peer's close_notify comes after the last byte.
TEST(TlsStream, GatheredRecordsArriveWholeAndInOrderThroughAFullSocket) {
  Pair p;
  const std::vector<char> body = pattern(1024 * 1024 + 777);
  std::vector<char> got;
  error_code server_ec, client_ec, end_ec;
  std::size_t largest_read = 0;

  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        co_await handshake(*p.server, TlsStream::Role::server, server_ec);
        if (server_ec) co_return;
        // Pieces of differing sizes: one byte, part of a record, several records.
        const std::size_t sizes[] = {1, 5000, 64 * 1024, 16 * 1024, 100 * 1024, 3};
        std::size_t at = 0, i = 0;
        while (at < body.size()) {
          const std::size_t n = std::min(sizes[i++ % std::size(sizes)], body.size() - at);
          auto [ec, w] = co_await asio::async_write(*p.server, asio::buffer(body.data() + at, n), use_tuple);
          if (ec) {
            server_ec = ec;
            co_return;
          }
          at += w;
        }
        auto [sec, sn] = co_await p.server->async_shutdown(use_tuple);
        (void)sec;
      },
      asio::detached);
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        co_await handshake(*p.client, TlsStream::Role::client, client_ec);
        if (client_ec) co_return;
        std::vector<char> buf(64 * 1024);
        while (true) {
          auto [ec, n] = co_await p.client->async_read_some(asio::buffer(buf), use_tuple);
          got.insert(got.end(), buf.data(), buf.data() + n);
          largest_read = std::max(largest_read, n);
          if (ec) {
            end_ec = ec;
            break;
          }
        }
        // Our close_notify answers the server's, which waits for it.
        co_await p.client->async_shutdown(use_tuple);
      },
      asio::detached);
  p.run();

  EXPECT_FALSE(server_ec) << server_ec.message();
  EXPECT_FALSE(client_ec) << client_ec.message();
  EXPECT_EQ(end_ec, asio::error::eof) << end_ec.message();
  ASSERT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "bytes changed or reordered on the way";
  EXPECT_LE(largest_read, 64u * 1024);
}

// A peer that sends all it has before it reads: our write cannot finish until the peer reads, and
// our read must keep taking the peer's bytes meanwhile, or both ends wait for ever.
TEST(TlsStream, ReadIsNotHeldBackByABlockedWrite) {
  Pair p;
  // Small socket buffers on both sides, so the transfers are far larger than what the kernel holds
  // (a receive buffer under the loopback segment size would stall TCP itself).
  for (TlsStream* s : {p.client.get(), p.server.get()}) {
    s->socket().set_option(asio::socket_base::send_buffer_size(8192));
    s->socket().set_option(asio::socket_base::receive_buffer_size(128 * 1024));
  }
  const std::vector<char> up = pattern(8 * 1024 * 1024 + 13);
  const std::vector<char> down = pattern(8 * 1024 * 1024 + 7);
  std::vector<char> server_got, client_got;
  error_code server_ec, client_ec, client_write_ec;
  bool client_write_done = false;

  auto read_all = [](TlsStream& s, std::vector<char>& out, std::size_t want) -> asio::awaitable<error_code> {
    std::vector<char> buf(40 * 1024);
    while (out.size() < want) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      out.insert(out.end(), buf.data(), buf.data() + n);
      if (ec) co_return ec;
    }
    co_return error_code{};
  };
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        co_await handshake(*p.server, TlsStream::Role::server, server_ec);
        if (server_ec) co_return;
        auto [wec, wn] = co_await asio::async_write(*p.server, asio::buffer(down), use_tuple);
        server_ec = wec;
        if (!wec) server_ec = co_await read_all(*p.server, server_got, up.size());
      },
      asio::detached);
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        co_await handshake(*p.client, TlsStream::Role::client, client_ec);
        if (client_ec) co_return;
        asio::co_spawn(
            p.io,
            [&]() -> asio::awaitable<void> {
              auto [ec, n] = co_await asio::async_write(*p.client, asio::buffer(up), use_tuple);
              client_write_ec = ec;
              client_write_done = n == up.size();
            },
            asio::detached);
        client_ec = co_await read_all(*p.client, client_got, down.size());
      },
      asio::detached);
  p.run();

  EXPECT_FALSE(server_ec) << server_ec.message();
  EXPECT_FALSE(client_ec) << client_ec.message();
  EXPECT_FALSE(client_write_ec) << client_write_ec.message();
  EXPECT_TRUE(client_write_done);
  EXPECT_TRUE(client_got == down) << "the download changed";
  EXPECT_TRUE(server_got == up) << "the upload changed";
}

// A blocking OpenSSL peer on the other end of a loopback connection, in a thread of its own;
// every socket call of it has a time limit.
struct PlainPeer {
  CtxPtr ctx;
  UniquePtr<SSL> ssl;
  int fd = -1;
  ~PlainPeer() {
    if (fd >= 0) ::close(fd);
  }
};

void bound_socket(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Runs of post-handshake messages without data between them: a sound peer's few are taken, a
// flood is cut off with an error, from a client (KeyUpdate) and from a server (NewSessionTicket).
TEST(TlsStream, PostHandshakeFloodIsCutOffAndAFewAreTaken) {
  struct Case {
    TlsStream::Role ours;
    int messages;
    bool cut;
  };
  // The peer may still be writing when we give up on it.
  ::signal(SIGPIPE, SIG_IGN);
  const Case cases[] = {
      {TlsStream::Role::server, 20, false},
      {TlsStream::Role::server, 500, true},
      {TlsStream::Role::client, 20, false},
      {TlsStream::Role::client, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.ours == TlsStream::Role::server ? "server" : "client") << " "
                                      << c.messages);
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours_sock(io);
    ours_sock.connect(acc.local_endpoint());
    tcp::socket peer_sock = acc.accept();
    PlainPeer peer;
    peer.fd = peer_sock.release();
    bound_socket(peer.fd);
    const bool peer_is_server = c.ours == TlsStream::Role::client;
    peer.ctx = peer_is_server ? server_ctx() : client_ctx();
    peer.ssl.reset(SSL_new(peer.ctx.get()));
    SSL_set_fd(peer.ssl.get(), peer.fd);
    CtxPtr our_ctx = peer_is_server ? client_ctx() : server_ctx();
    TlsStream ours(std::move(ours_sock), our_ctx.get());

    test::BoundedThread peer_thread([&] {
      SSL* ssl = peer.ssl.get();
      if ((peer_is_server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) return;
      for (int i = 0; i < c.messages; ++i) {
        if (peer_is_server ? SSL_new_session_ticket(ssl) != 1 : SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1)
          return;
        if (SSL_do_handshake(ssl) != 1) return;
      }
      SSL_write(ssl, "hello", 5);
      ::shutdown(peer.fd, SHUT_WR);
    });

    error_code hs_ec, read_ec;
    std::string got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await handshake(ours, c.ours, hs_ec);
          if (hs_ec) co_return;
          char buf[64];
          auto [ec, n] = co_await ours.async_read_some(asio::buffer(buf), use_tuple);
          read_ec = ec;
          got.assign(buf, n);
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(io.stopped()) << "the read did not end in time";
    ASSERT_FALSE(hs_ec) << hs_ec.message();
    if (c.cut) {
      EXPECT_EQ(read_ec, make_error_code(TlsStreamError::post_handshake_flood)) << read_ec.message();
      EXPECT_EQ(got, "");
    } else {
      EXPECT_FALSE(read_ec) << read_ec.message();
      EXPECT_EQ(got, "hello");
    }
    // The peer may still be writing into a connection we gave up on.
    error_code ignored;
    ours.socket().close(ignored);
    peer_thread.join_or_abort(std::chrono::seconds(10), "the TLS peer");
  }
}

// A peer that is gone makes a write fail with the socket's error; a gathered write never reports
// success for bytes that could not leave, and nothing waits forever.
TEST(TlsStream, WriteToAClosedPeerFailsInsteadOfWaiting) {
  Pair p;
  error_code server_ec, client_ec, write_ec;
  asio::co_spawn(
      p.io, [&]() -> asio::awaitable<void> { co_await handshake(*p.server, TlsStream::Role::server, server_ec); },
      asio::detached);
  asio::co_spawn(
      p.io, [&]() -> asio::awaitable<void> { co_await handshake(*p.client, TlsStream::Role::client, client_ec); },
      asio::detached);
  p.run();
  ASSERT_FALSE(server_ec) << server_ec.message();
  ASSERT_FALSE(client_ec) << client_ec.message();

  // The client's socket goes; the server's writes meet the reset that answers them.
  p.io.restart();
  error_code ignored;
  p.client->socket().close(ignored);
  const std::vector<char> piece = pattern(64 * 1024);
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200 && !write_ec; ++i) {
          auto [ec, n] = co_await asio::async_write(*p.server, asio::buffer(piece), use_tuple);
          (void)n;
          write_ec = ec;
        }
      },
      asio::detached);
  p.run();
  EXPECT_TRUE(write_ec == asio::error::connection_reset || write_ec == asio::error::broken_pipe) << write_ec.message();
}

}  // namespace
}  // namespace qb
