// The TLS stream against independent TLS peers (OpenSSL's own SSL object in a thread of its own,
// and Python's ssl module in a child process), in both roles: random read and write sizes, one
// read and one write outstanding at once, KeyUpdates from either side, cancellations at random
// moments, and each way a direction can end. Every byte must arrive once and in order both ways,
// and every result must tell what happened.
//
// Rounds are drawn from seeds: QB_TLS_HARNESS_SEED sets the first, QB_TLS_HARNESS_ROUNDS how many
// (a failed round prints the line that replays it).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/openssl_ptr.h"
#include "support/bounded_thread.h"
#include "support/https_test_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tls/harness_peer.h"
#include "tls/tls_stream.h"

namespace qb {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using test::PeerEnd;
using test::PeerOutcome;
using test::PeerPlan;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bytes from the TLS client to the server carry key 1, the other way key 2.
constexpr int kFromClient = 1, kFromServer = 2;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

struct Certs {
  test::TestCert ca = test::make_test_ca("harness ca");
  test::TestCert leaf = test::make_test_leaf(ca);
};
const Certs& certs() {
  static const Certs c;
  return c;
}

UniquePtr<SSL_CTX> make_ctx(bool server) {
  UniquePtr<SSL_CTX> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (server) test::use_test_cert(ctx.get(), certs().leaf);
  return ctx;
}

// Segments of an ordinary network, not loopback's 64 KiB: with those, a receive buffer of a few
// KiB makes Linux shut its window and the sender fall back to zero-window probes, a stall of the
// kernel's that would pass for one of the stream's. Small buffers are what make writes wait.
constexpr int kMss = 1400;
using Mss = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>;

// A listener on 127.0.0.1 whose connections take the segment size above.
tcp::acceptor harness_acceptor(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::v4());
  acc.set_option(Mss(kMss));
  acc.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acc.listen();
  return acc;
}

enum class OurEnd { close_notify, half_close };

struct OurPlan {
  TlsStream::Role role = TlsStream::Role::client;
  std::uint64_t seed = 1;
  std::size_t send_total = 0;
  std::size_t peer_total = 0;
  PeerEnd peer_end = PeerEnd::close_notify;
  OurEnd end = OurEnd::close_notify;
  std::size_t max_write = 64 * 1024;
  std::size_t max_read = 64 * 1024;
  int key_update_permille = 0;
  // Per wake-up of the canceller (every 0 to canceller_us microseconds).
  int cancel_read_permille = 0, cancel_write_permille = 0, cancel_socket_permille = 0;
  int canceller_us = 300;
  int sndbuf = 0;  // 0: the system's
  int rcvbuf = 0;
};

std::size_t pick(std::mt19937_64& rng, std::size_t most) {
  most = std::max<std::size_t>(most, 1);
  const unsigned roll = rng() % 10;
  std::size_t top = roll < 4 ? std::min<std::size_t>(64, most) : roll < 7 ? std::min<std::size_t>(4096, most) : most;
  return 1 + rng() % top;
}

// Our stream's side of a round: a reader, a writer and a canceller on one io_context.
class Ours {
 public:
  Ours(asio::io_context& io, const OurPlan& plan, SSL_CTX* ctx)
      : io_(io),
        plan_(plan),
        ctx_(ctx),
        rng_(plan.seed),
        check_(plan.role == TlsStream::Role::client ? kFromServer : kFromClient),
        src_(test::pattern_source(plan.role == TlsStream::Role::client ? kFromClient : kFromServer, plan.max_write)),
        buf_(std::max<std::size_t>(plan.max_read, 1)) {}

  void start(tcp::socket sock) {
    if (plan_.sndbuf > 0) sock.set_option(asio::socket_base::send_buffer_size(plan_.sndbuf));
    if (plan_.rcvbuf > 0) sock.set_option(asio::socket_base::receive_buffer_size(plan_.rcvbuf));
    sock.set_option(tcp::no_delay(true));
    stream_ = std::make_unique<TlsStream>(std::move(sock), ctx_);
    asio::co_spawn(io_, run(), asio::detached);
  }

  // Bytes waiting in our socket's receive queue, for the report of a round that did not finish.
  void note_unread() {
    error_code ignored;
    if (stream_) unread_at_end = stream_->socket().available(ignored);
  }

  // After the io_context stopped: the socket goes, so that a peer still waiting sees the end.
  void close() {
    if (!stream_) return;
    error_code ignored;
    stream_->socket().close(ignored);
  }

  bool done = false;
  std::vector<std::string> faults;  // results that broke the contract
  error_code handshake_ec, read_end_ec, after_end_ec, write_ec, shutdown_ec;
  std::size_t after_end_n = 0;
  std::size_t unread_at_end = 0;
  std::uint64_t sent = 0;       // reported by writes, cancelled ones included
  std::uint64_t confirmed = 0;  // up to the end of the last write that reported success
  int cancelled_reads = 0, cancelled_writes = 0, socket_cancels = 0, key_updates = 0;
  bool read_pending = false, write_pending = false;

  std::uint64_t received() const { return check_.received(); }
  std::int64_t bad_at() const { return check_.bad_at(); }

 private:
  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    auto [hec, hn] = co_await stream_->async_handshake(plan_.role, use_tuple);
    (void)hn;
    handshake_ec = hec;
    if (hec) {
      close();
      done = true;
      co_return;
    }
    asio::co_spawn(io_, cancel_at_random(), asio::detached);
    co_await (reader() && writer());
    finished_ = true;
    if (canceller_timer_) canceller_timer_->cancel();
    if (plan_.end == OurEnd::close_notify) {
      auto [sec, sn] = co_await stream_->async_shutdown(use_tuple);
      (void)sn;
      shutdown_ec = sec;
    } else {
      error_code ignored;
      stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    done = true;
  }

  asio::awaitable<void> reader() {
    while (true) {
      const std::size_t want = pick(rng_, buf_.size());
      std::memset(buf_.data(), 0xa5, want);
      auto token = asio::bind_cancellation_slot(read_signal_.slot(), use_tuple);
      read_pending = true;
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf_.data(), want), token);
      read_pending = false;
      if (n > want) {
        fault("a read of " + std::to_string(want) + " reported " + std::to_string(n));
        n = want;
      }
      check_.feed(buf_.data(), n);
      if (ec == asio::error::operation_aborted) {
        ++cancelled_reads;
        if (n != 0) fault("a cancelled read reported operation_aborted with " + std::to_string(n) + " bytes");
        continue;
      }
      if (!ec) {
        if (n == 0) fault("a read reported success with no bytes");
        continue;
      }
      read_end_ec = ec;
      break;
    }
    // Whatever follows the peer's close_notify stays undelivered.
    if (plan_.peer_end == PeerEnd::close_notify_then_data && read_end_ec == asio::error::eof) {
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf_), use_tuple);
      after_end_ec = ec;
      after_end_n = n;
    }
  }

  asio::awaitable<void> writer() {
    while (sent < plan_.send_total) {
      if (static_cast<int>(rng_() % 1000) < plan_.key_update_permille) {
        // Never a requested update: OpenSSL on the other end answers one from inside SSL_read, and
        // when a write of its own is half done (the socket full) that answer fails the connection
        // (SSL_R_BAD_LENGTH); after its FIN it fails on the send. The peers' requested updates
        // test our answers.
        if (SSL_key_update(stream_->native_handle(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1) ++key_updates;
        ERR_clear_error();
      }
      const std::size_t len = std::min<std::size_t>(pick(rng_, plan_.max_write), plan_.send_total - sent);
      // The bytes of a cancelled write leave with the next output: the writes that end the
      // direction are not cancelled, so that nothing taken is left behind a half-close.
      if (len == plan_.send_total - sent) last_writes_ = true;
      auto token = asio::bind_cancellation_slot(write_signal_.slot(), use_tuple);
      write_pending = true;
      auto [ec, n] =
          co_await stream_->async_write_some(asio::buffer(src_.data() + sent % test::kPatternPeriod, len), token);
      write_pending = false;
      if (n > len) {
        fault("a write of " + std::to_string(len) + " reported " + std::to_string(n));
        n = len;
      }
      // Bytes a cancelled write took into records still leave: the next write goes on after them.
      sent += n;
      if (ec == asio::error::operation_aborted) {
        ++cancelled_writes;
        continue;
      }
      if (ec) {
        write_ec = ec;
        // A peer that cut the TCP stream without close_notify has been sent OpenSSL's fatal alert:
        // nothing more can be written, and the bytes reported so far must have arrived.
        if (plan_.peer_end != PeerEnd::half_close) fault("a write failed: " + ec.message());
        break;
      }
      if (n == 0) fault("a write reported success with no bytes");
      confirmed = sent;
    }
  }

  asio::awaitable<void> cancel_at_random() {
    const int all = plan_.cancel_read_permille + plan_.cancel_write_permille + plan_.cancel_socket_permille;
    if (all == 0) co_return;
    asio::steady_timer timer(io_);
    canceller_timer_ = &timer;
    while (!finished_) {
      timer.expires_after(std::chrono::microseconds(rng_() % (plan_.canceller_us + 1)));
      co_await timer.async_wait(use_tuple);
      if (finished_) break;
      const int roll = static_cast<int>(rng_() % 1000);
      if (roll < plan_.cancel_read_permille) {
        if (read_pending) read_signal_.emit(asio::cancellation_type::terminal);
      } else if (roll < plan_.cancel_read_permille + plan_.cancel_write_permille) {
        if (write_pending && !last_writes_) write_signal_.emit(asio::cancellation_type::terminal);
      } else if (roll < all && (read_pending || write_pending) && !last_writes_) {
        ++socket_cancels;
        error_code ignored;
        stream_->socket().cancel(ignored);
      }
    }
    canceller_timer_ = nullptr;
  }

  void fault(std::string what) {
    if (faults.size() < 8) faults.push_back(std::move(what));
  }

  asio::io_context& io_;
  OurPlan plan_;
  SSL_CTX* ctx_;
  std::mt19937_64 rng_;
  test::PatternChecker check_;
  std::vector<std::uint8_t> src_;
  std::vector<std::uint8_t> buf_;
  std::unique_ptr<TlsStream> stream_;
  asio::cancellation_signal read_signal_, write_signal_;
  asio::steady_timer* canceller_timer_ = nullptr;
  bool finished_ = false;
  bool last_writes_ = false;
};

std::string describe(const OurPlan& o, const PeerPlan& p) {
  std::ostringstream s;
  s << "ours " << (o.role == TlsStream::Role::client ? "client" : "server") << " sends " << o.send_total
    << " (writes <= " << o.max_write << ", reads <= " << o.max_read << ", key updates " << o.key_update_permille
    << "/1000, cancel read/write/socket " << o.cancel_read_permille << "/" << o.cancel_write_permille << "/"
    << o.cancel_socket_permille << " per wake-up, sndbuf " << o.sndbuf << ", ends by "
    << (o.end == OurEnd::close_notify ? "close_notify" : "half_close") << "); peer sends " << p.send_total
    << " (writes <= " << p.max_write << ", key updates " << p.key_update_permille << "/1000"
    << (p.write_first ? ", all before reading" : "") << ", ends by " << test::name_of(p.end) << ")";
  return s.str();
}

std::string describe_state(const Ours& ours, const PeerOutcome& peer) {
  std::ostringstream s;
  s << "ours: handshake '" << ours.handshake_ec.message() << "', sent " << ours.sent << " (confirmed " << ours.confirmed
    << "), received " << ours.received() << ", read ended '" << ours.read_end_ec.message() << "', shutdown '"
    << ours.shutdown_ec.message() << "', read/write outstanding " << ours.read_pending << "/" << ours.write_pending
    << ", unread in the socket " << ours.unread_at_end << ", cancelled reads " << ours.cancelled_reads << ", writes "
    << ours.cancelled_writes << ", socket cancels " << ours.socket_cancels << ", key updates " << ours.key_updates
    << "; peer: sent " << peer.sent << " (last waited for " << peer.last_want << "), received " << peer.received
    << ", end '" << peer.end << "', failure '" << peer.failure << "', key updates " << peer.key_updates;
  return s.str();
}

// The checks every round shares, whoever the peer is.
void check_round(const Ours& ours, const PeerOutcome& peer, const OurPlan& o, const PeerPlan& p, bool io_finished,
                 const std::string& replay) {
  SCOPED_TRACE(replay + "\n" + describe(o, p) + "\n" + describe_state(ours, peer));
  if (env_number("QB_TLS_HARNESS_VERBOSE", 0) != 0)
    std::fprintf(stderr, "%s\n%s\n%s\n", replay.c_str(), describe(o, p).c_str(), describe_state(ours, peer).c_str());
  ASSERT_TRUE(io_finished) << "our side did not finish in time (wedged)";
  ASSERT_FALSE(ours.handshake_ec) << ours.handshake_ec.message();
  EXPECT_TRUE(peer.failure.empty()) << peer.failure;
  for (const std::string& f : ours.faults) ADD_FAILURE() << f;
  if (!ours.write_ec) {
    EXPECT_EQ(ours.sent, o.send_total);
  }
  if (p.end == PeerEnd::half_close) {
    // The connection failed (OpenSSL answers a truncation with an alert): bytes a cancelled write
    // took may not leave, but every byte of a write that reported success must have.
    EXPECT_GE(peer.received, ours.confirmed) << "the peer lacks bytes of writes that reported success";
    EXPECT_LE(peer.received, ours.sent) << "the peer got bytes no write reported";
  } else {
    EXPECT_EQ(peer.received, ours.sent) << "the peer did not get exactly the bytes our writes reported";
  }
  EXPECT_EQ(peer.bad_at, -1) << "the peer's bytes differ from offset " << peer.bad_at;
  EXPECT_EQ(ours.received(), p.send_total) << "we did not get exactly the peer's bytes";
  EXPECT_EQ(ours.bad_at(), -1) << "our bytes differ from offset " << ours.bad_at();
  if (p.end == PeerEnd::half_close) {
    EXPECT_EQ(ours.read_end_ec, asio::ssl::error::stream_truncated) << ours.read_end_ec.message();
  } else {
    EXPECT_EQ(ours.read_end_ec, asio::error::eof) << ours.read_end_ec.message();
  }
  if (p.end == PeerEnd::close_notify_then_data) {
    EXPECT_EQ(ours.after_end_n, 0u) << "data after the peer's close_notify was delivered";
    EXPECT_TRUE(ours.after_end_ec) << "a read after close_notify succeeded";
  }
  // After a truncated stream OpenSSL has sent the peer a fatal alert: our direction has no clean end.
  if (p.end == PeerEnd::half_close) return;
  if (o.end == OurEnd::close_notify) {
    EXPECT_EQ(peer.end, "close_notify");
    EXPECT_FALSE(ours.shutdown_ec) << ours.shutdown_ec.message();
  } else {
    EXPECT_EQ(peer.end, "eof");
  }
}

// One round against the OpenSSL peer on a loopback connection.
void openssl_round(OurPlan o, PeerPlan p, std::chrono::milliseconds limit, const std::string& replay) {
  p.tls_server = o.role == TlsStream::Role::client;
  p.send_key = p.tls_server ? kFromServer : kFromClient;
  p.recv_key = p.tls_server ? kFromClient : kFromServer;
  o.peer_total = p.send_total;
  o.peer_end = p.end;
  UniquePtr<SSL_CTX> our_ctx = make_ctx(o.role == TlsStream::Role::server);
  UniquePtr<SSL_CTX> peer_ctx = make_ctx(p.tls_server);

  asio::io_context io;
  tcp::acceptor acc = harness_acceptor(io);
  tcp::socket peer_sock(io);
  peer_sock.open(tcp::v4());
  peer_sock.set_option(Mss(kMss));
  if (p.rcvbuf > 0) peer_sock.set_option(asio::socket_base::receive_buffer_size(p.rcvbuf));
  peer_sock.connect(acc.local_endpoint());
  peer_sock.set_option(tcp::no_delay(true));
  peer_sock.native_non_blocking(true);
  tcp::socket our_sock = acc.accept();

  Ours ours(io, o, our_ctx.get());
  PeerOutcome peer;
  const int fd = peer_sock.release();
  p.limit = limit + std::chrono::seconds(5);
  test::BoundedThread peer_thread([&peer, fd, &p, ctx = peer_ctx.get()] { peer = test::run_openssl_peer(fd, ctx, p); });
  ours.start(std::move(our_sock));
  io.run_for(limit);
  const bool finished = ours.done;
  ours.note_unread();
  // A socket closed with bytes unread (a record after close_notify) resets the connection and
  // can cost the peer what it has not read yet: it goes only once the peer is done, unless wedged.
  if (!finished) ours.close();
  peer_thread.join_or_abort(p.limit + std::chrono::seconds(10), "the OpenSSL peer");
  ours.close();
  check_round(ours, peer, o, p, finished, replay);
}

// Draws a round: sizes from a byte to several records, the ends in turn so that every pair comes
// up in a handful of rounds, cancellations in every other round.
void draw(std::uint64_t seed, OurPlan& o, PeerPlan& p) {
  std::mt19937_64 rng(seed);
  auto total = [&] {
    const unsigned r = rng() % 4;
    return r == 0 ? rng() % 5000 : r == 1 ? 5000 + rng() % 200000 : 200000 + rng() % 1200000;
  };
  o.seed = seed;
  p.seed = seed;
  o.send_total = total();
  p.send_total = total();
  o.max_write = 1 + rng() % (4 * 16384 + 100);
  o.max_read = 1 + rng() % (4 * 16384 + 100);
  p.max_write = 1 + rng() % (4 * 16384 + 100);
  p.max_read = 1 + rng() % (4 * 16384 + 100);
  o.key_update_permille = rng() % 3 == 0 ? static_cast<int>(rng() % 50) : 0;
  p.key_update_permille = rng() % 3 == 0 ? static_cast<int>(rng() % 50) : 0;
  p.pause_permille = static_cast<int>(rng() % 30);
  p.end = static_cast<PeerEnd>(seed % 3);
  o.end = (seed / 3) % 2 ? OurEnd::half_close : OurEnd::close_notify;
  if (seed % 2) {
    o.cancel_read_permille = 100 + static_cast<int>(rng() % 300);
    o.cancel_write_permille = 100 + static_cast<int>(rng() % 300);
    o.cancel_socket_permille = static_cast<int>(rng() % 100);
    o.canceller_us = 50 + static_cast<int>(rng() % 1000);
  }
  o.sndbuf = rng() % 2 ? 4096 + static_cast<int>(rng() % 60000) : 0;
  o.rcvbuf = rng() % 2 ? 4096 + static_cast<int>(rng() % 60000) : 0;
  p.rcvbuf = rng() % 2 ? 4096 + static_cast<int>(rng() % 60000) : 0;
}

struct Rounds {
  std::uint64_t first = env_number("QB_TLS_HARNESS_SEED", 1);
  std::uint64_t count = env_number("QB_TLS_HARNESS_ROUNDS", 24);
};

std::string replay_line(std::uint64_t seed) {
  return "seed " + std::to_string(seed) + ": replay with QB_TLS_HARNESS_SEED=" + std::to_string(seed) +
         " QB_TLS_HARNESS_ROUNDS=1";
}

class TlsStreamHarness : public ::testing::TestWithParam<TlsStream::Role> {};

TEST_P(TlsStreamHarness, RandomRoundsAgainstOpenSsl) {
  const Rounds rounds;
  for (std::uint64_t seed = rounds.first; seed < rounds.first + rounds.count; ++seed) {
    OurPlan o;
    PeerPlan p;
    o.role = GetParam();
    draw(seed, o, p);
    openssl_round(o, p, std::chrono::seconds(20), replay_line(seed));
    if (HasFailure()) break;
  }
}

// The peer writes many MiB before it reads a byte, while our write waits for it to read: our
// reads must go on delivering, or neither side moves again.
TEST_P(TlsStreamHarness, ReadsFlowWhileOurWriteWaitsForThePeer) {
  OurPlan o;
  PeerPlan p;
  o.role = GetParam();
  o.send_total = 8u << 20;
  o.max_write = 64 * 1024;
  o.max_read = 64 * 1024;
  o.sndbuf = 16 * 1024;
  o.rcvbuf = 16 * 1024;  // the peer's bytes cannot wait in our kernel instead
  p.send_total = 8u << 20;
  p.write_first = true;
  p.max_write = 64 * 1024;
  p.max_read = 64 * 1024;
  p.rcvbuf = 16 * 1024;
  openssl_round(o, p, std::chrono::seconds(20), "the full-duplex case (no seed)");
}

// A peer that opens with a run of KeyUpdates and no data: up to the stream's limit the data after
// them arrives; one more and our reads end with the flood error.
TEST_P(TlsStreamHarness, RunsOfKeyUpdatesUpToTheLimitPassAndLongerOnesAreCutOff) {
  struct Case {
    int updates;
    bool cut;
  };
  const Case cases[] = {{TlsStream::kMaxPostHandshakeRun, false}, {TlsStream::kMaxPostHandshakeRun + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("KeyUpdates in a row: " + std::to_string(c.updates));
    OurPlan o;
    PeerPlan p;
    o.role = GetParam();
    p.key_updates_first = c.updates;
    p.send_total = 1000;
    p.tls_server = o.role == TlsStream::Role::client;
    p.send_key = p.tls_server ? kFromServer : kFromClient;
    p.recv_key = p.tls_server ? kFromClient : kFromServer;
    o.peer_total = p.send_total;
    UniquePtr<SSL_CTX> our_ctx = make_ctx(o.role == TlsStream::Role::server);
    UniquePtr<SSL_CTX> peer_ctx = make_ctx(p.tls_server);
    // Session tickets are post-handshake messages too: none, so that the run is the updates alone.
    SSL_CTX_set_num_tickets(peer_ctx.get(), 0);

    asio::io_context io;
    tcp::acceptor acc = harness_acceptor(io);
    tcp::socket peer_sock(io);
    peer_sock.connect(acc.local_endpoint());
    peer_sock.native_non_blocking(true);
    tcp::socket our_sock = acc.accept();
    Ours ours(io, o, our_ctx.get());
    PeerOutcome peer;
    const int fd = peer_sock.release();
    test::BoundedThread peer_thread(
        [&peer, fd, &p, ctx = peer_ctx.get()] { peer = test::run_openssl_peer(fd, ctx, p); });
    ours.start(std::move(our_sock));
    io.run_for(std::chrono::seconds(20));
    const bool finished = ours.done;
    if (!finished || c.cut) ours.close();  // a cut-off peer waits for our end
    peer_thread.join_or_abort(p.limit + std::chrono::seconds(10), "the OpenSSL peer");
    ours.close();

    SCOPED_TRACE(describe(o, p) + "\n" + describe_state(ours, peer));
    ASSERT_TRUE(finished);
    EXPECT_EQ(peer.key_updates, c.updates);
    EXPECT_EQ(ours.bad_at(), -1);
    if (c.cut) {
      // Records already read in with the run may still be delivered by the read that crosses the
      // limit (OpenSSL handles every buffered record in one call); the read after it fails.
      EXPECT_EQ(ours.read_end_ec, make_error_code(TlsStreamError::post_handshake_flood)) << ours.read_end_ec.message();
      EXPECT_LE(ours.received(), p.send_total);
    } else {
      EXPECT_EQ(ours.read_end_ec, asio::error::eof) << ours.read_end_ec.message();
      EXPECT_EQ(ours.received(), p.send_total);
      EXPECT_TRUE(peer.failure.empty()) << peer.failure;
    }
  }
}

// One round against Python's ssl module in a child process, which always opens the TCP
// connection; our side accepts it.
void python_round(OurPlan o, bool write_first, bool half_close, std::uint64_t peer_seed, std::size_t peer_total,
                  std::size_t peer_max_write, int peer_rcvbuf, std::chrono::seconds limit, const std::string& replay) {
  const bool peer_server = o.role == TlsStream::Role::client;
  PeerPlan p;  // described alike, for the messages and the shared checks
  p.tls_server = peer_server;
  p.send_total = peer_total;
  p.max_write = peer_max_write;
  p.write_first = write_first;
  p.end = half_close ? PeerEnd::half_close : PeerEnd::close_notify;
  o.peer_total = p.send_total;
  o.peer_end = p.end;
  UniquePtr<SSL_CTX> our_ctx = make_ctx(o.role == TlsStream::Role::server);

  test::TempDir dir;
  test::write_file(dir / "cert.pem", certs().leaf.cert_pem);
  test::write_file(dir / "key.pem", certs().leaf.key_pem);
  asio::io_context io;
  tcp::acceptor acc = harness_acceptor(io);

  test::ProcessOptions opts;
  opts.args = {QB_TLS_PEER_SCRIPT,
               "--port",
               std::to_string(acc.local_endpoint().port()),
               "--role",
               peer_server ? "server" : "client",
               "--cert",
               (dir / "cert.pem").string(),
               "--key",
               (dir / "key.pem").string(),
               "--seed",
               std::to_string(peer_seed),
               "--send",
               std::to_string(peer_total),
               "--expect",
               std::to_string(o.send_total),
               "--send-key",
               std::to_string(peer_server ? kFromServer : kFromClient),
               "--recv-key",
               std::to_string(peer_server ? kFromClient : kFromServer),
               "--max-write",
               std::to_string(peer_max_write),
               "--end",
               half_close ? "half_close" : "close_notify",
               "--mss",
               std::to_string(kMss),
               "--limit",
               std::to_string(limit.count() + 10)};
  if (write_first) opts.args.push_back("--write-first");
  if (peer_rcvbuf > 0) opts.args.insert(opts.args.end(), {"--rcvbuf", std::to_string(peer_rcvbuf)});
  opts.timeout = limit + std::chrono::seconds(20);
  test::ProcessResult result;
  std::atomic<bool> peer_exited{false};
  test::BoundedThread peer_thread([&result, &opts, &peer_exited] {
    result = test::run_process(QB_PYTHON3, opts);
    peer_exited = true;
  });

  Ours ours(io, o, our_ctx.get());
  bool accepted = false;
  acc.async_accept([&](error_code ec, tcp::socket s) {
    if (ec) return;
    accepted = true;
    ours.start(std::move(s));
  });
  // Until our side is done, or the peer ended without ever connecting.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ours.done && std::chrono::steady_clock::now() < until && (accepted || !peer_exited.load())) {
    io.run_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  const bool finished = ours.done;
  ours.note_unread();
  if (!finished) ours.close();
  acc.close();
  peer_thread.join_or_abort(limit + std::chrono::seconds(30), "the Python peer");
  ours.close();

  PeerOutcome peer;
  std::istringstream words(result.out);
  std::string w;
  while (words >> w) {
    const auto eq = w.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = w.substr(0, eq), v = w.substr(eq + 1);
    if (k == "received") peer.received = std::stoull(v);
    if (k == "bad_at") peer.bad_at = std::stoll(v);
    if (k == "end") peer.end = v;
    if (k == "failure") peer.failure = v;
  }
  ASSERT_TRUE(accepted) << "the Python peer never connected: status " << result.status << "\n" << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  check_round(ours, peer, o, p, finished, replay);
}

TEST_P(TlsStreamHarness, RandomRoundsAgainstPython) {
  const Rounds rounds;
  const std::uint64_t count = std::max<std::uint64_t>(1, rounds.count / 4);
  for (std::uint64_t seed = rounds.first; seed < rounds.first + count; ++seed) {
    OurPlan o;
    PeerPlan p;
    o.role = GetParam();
    draw(seed, o, p);
    python_round(o, false, p.end == PeerEnd::half_close, seed, p.send_total, p.max_write, p.rcvbuf,
                 std::chrono::seconds(20), replay_line(seed));
    if (HasFailure()) break;
  }
}

TEST_P(TlsStreamHarness, ReadsFlowWhileOurWriteWaitsForPython) {
  OurPlan o;
  o.role = GetParam();
  o.send_total = 4u << 20;
  o.sndbuf = 16 * 1024;
  o.rcvbuf = 16 * 1024;
  python_round(o, true, false, 7, 4u << 20, 64 * 1024, 16 * 1024, std::chrono::seconds(20),
               "the full-duplex case against Python (no seed)");
}

INSTANTIATE_TEST_SUITE_P(BothRoles, TlsStreamHarness,
                         ::testing::Values(TlsStream::Role::client, TlsStream::Role::server),
                         [](const ::testing::TestParamInfo<TlsStream::Role>& i) {
                           return i.param == TlsStream::Role::client ? std::string("OursClient")
                                                                     : std::string("OursServer");
                         });

}  // namespace
}  // namespace qb
