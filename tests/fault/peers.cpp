/*
 * Test peers for the proxy's fault tests: a TLS upstream that records each request and answers by
 * target, an agent-side TLS client that reaches the upstream directly or through the proxy's
 * CONNECT, and a latency probe built on that client. Both ends draw bodies from one deterministic
 * byte stream (pattern_bytes), so a body is checked by its length and SHA-256 (pattern_sha256)
 * rather than stored. PeerUpstream::Impl::serve runs per accepted connection and writes into state
 * guarded by a mutex or held in atomics, which the accessors read. AgentLink::open must succeed
 * before exchange or flood_key_updates can be called on the link it returns.
 */
#include "fault/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "crypto/openssl_ptr.h"
#include "support/test_gate.h"
#include "support/tls_test_server.h"

namespace qb::fault {

namespace {

// pattern_bytes reduces every offset modulo this length, so a longer stream repeats the block:
// offset kPeriod + 5 yields the same byte as offset 5.
constexpr std::size_t kPeriod = 1048583;  // a prime just above 1 MiB
// Unit for socket reads, pattern writes and hashing; read_more puts a buffer of this size on the
// stack.
constexpr std::size_t kChunk = 64 * 1024;

// Built once per process from a fixed xorshift64 seed, so every caller and every run sees the same
// bytes; each byte is bits 32 to 39 of the generator state.
const std::vector<char>& pattern_block() {
  static const std::vector<char> block = [] {
    std::vector<char> b(kPeriod);
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 32);
    }
    return b;
  }();
  return block;
}

// hex() finalises the digest, so it is meant to be called once, after the last update; it returns
// 64 lower-case hex digits for SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  std::string hex() {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    std::string s;
    for (unsigned i = 0; i < len; ++i) s += fmt::format("{:02x}", out[i]);
    return s;
  }

 private:
  UniquePtr<EVP_MD_CTX> ctx_;
};

// Takes the oldest queued OpenSSL error and drops the rest; with none queued it falls back on
// errno, and an errno of 0 reads as the end of the stream, which is why callers zero errno before
// the OpenSSL call.
std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return errno != 0 ? std::strerror(errno) : "end of stream";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A request or response body, read as it arrives: by length or chunked.
class BodyDecoder {
 public:
  // A non-chunked body of length zero is complete from the start, so feed takes no bytes from what
  // follows the head.
  BodyDecoder(bool chunked, std::uint64_t length) : chunked_(chunked), remaining_(length) {
    done_ = !chunked && length == 0;
  }
  bool done() const { return done_; }
  // Takes what belongs to the body from data; the body's bytes go to sink. Returns the bytes taken.
  std::size_t feed(std::string_view d, const std::function<void(std::string_view)>& sink) {
    std::size_t used = 0;
    while (used < d.size() && !done_) {
      if (!chunked_ || state_ == State::data) {
        // In data state remaining_ is never zero here: a zero size line moves straight to the
        // trailer state.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, d.size() - used));
        sink(d.substr(used, take));
        used += take;
        remaining_ -= take;
        // After a chunk's data the CRLF that closes it still has to be read, hence data_end; a
        // length body ends here instead.
        if (remaining_ == 0) {
          if (!chunked_) done_ = true;
          state_ = State::data_end;
        }
        continue;
      }
      const char c = d[used++];
      // CRs are dropped wherever they occur, so a line ends at LF alone.
      if (c == '\r') continue;
      if (c != '\n') {
        line_ += c;
        continue;
      }
      // strtoull stops at the first non-hex character, so chunk extensions after ';' are ignored;
      // in the trailer state only an empty line ends the body, and trailer fields are discarded.
      if (state_ == State::size) {
        remaining_ = std::strtoull(line_.c_str(), nullptr, 16);
        state_ = remaining_ == 0 ? State::trailer : State::data;
      } else if (state_ == State::data_end) {
        state_ = State::size;
      } else if (line_.empty()) {
        done_ = true;
      }
      line_.clear();
    }
    return used;
  }

 private:
  enum class State { size, data, data_end, trailer };
  bool chunked_;
  std::uint64_t remaining_;
  bool done_ = false;
  State state_ = State::size;
  std::string line_;
};

// Names are stored lower-cased; a repeated name keeps its last value.
struct Head {
  std::string first_line;
  std::map<std::string, std::string> headers;  // lower-case names
  bool chunked() const {
    auto it = headers.find("transfer-encoding");
    // A substring search, so "gzip, chunked" also counts as chunked.
    return it != headers.end() && it->second.find("chunked") != std::string::npos;
  }
  std::uint64_t length() const {
    auto it = headers.find("content-length");
    // A missing or unparsable Content-Length gives 0, which BodyDecoder treats as an empty body.
    return it == headers.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
  }
};

// Takes the head without its closing blank line; the first line is kept whole, lines without a
// colon are skipped, and values are trimmed of spaces and tabs.
Head parse_head(std::string_view text) {
  Head h;
  bool first = true;
  while (!text.empty()) {
    auto end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    if (first) {
      h.first_line = std::string(line);
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    h.headers[name] = std::string(v);
  }
  return h;
}

// The key must follow '?' or '&': in "/x?len=3&n=7" the "n=" inside "len=" is skipped and 7 is
// returned. An absent key gives 0.
std::uint64_t query_value(std::string_view target, std::string_view key) {
  const std::string k = std::string(key) + "=";
  for (auto at = target.find(k); at != std::string_view::npos; at = target.find(k, at + 1)) {
    const char before = at == 0 ? '?' : target[at - 1];
    if (before == '?' || before == '&')
      return std::strtoull(std::string(target.substr(at + k.size())).c_str(), nullptr, 10);
  }
  return 0;
}

// ---- blocking upstream I/O ----

bool write_all(SSL* ssl, std::string_view d) {
  // Loops until every byte is written; a failure, including the 10 s send time-out serve sets,
  // returns false at once.
  while (!d.empty()) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl, d.data(), d.size(), &n) != 1) return false;
    d.remove_prefix(n);
  }
  return true;
}

// Appends whatever one read returns, up to kChunk bytes; false on close, error or receive
// time-out.
bool read_more(SSL* ssl, std::string& in) {
  char buf[kChunk];
  std::size_t n = 0;
  if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return false;
  in.append(buf, n);
  return true;
}

// Reads the rest of a body whose first bytes may already be in `in`; what follows it stays there.
bool read_body(SSL* ssl, std::string& in, BodyDecoder& body, const std::function<void(std::string_view)>& sink) {
  // Feeds the buffered bytes before reading, because the read that completed the head may already
  // hold part of the body.
  while (true) {
    in.erase(0, body.feed(in, sink));
    if (body.done()) return true;
    if (!read_more(ssl, in)) return false;
  }
}

}  // namespace

// The stream is the block repeated: for offset kPeriod - 2 and n = 5, two bytes come from the
// block's end and three from its start.
void pattern_bytes(std::uint64_t offset, char* out, std::size_t n) {
  const auto& b = pattern_block();
  std::size_t at = static_cast<std::size_t>(offset % kPeriod);
  while (n > 0) {
    const std::size_t take = std::min(n, kPeriod - at);
    std::memcpy(out, b.data() + at, take);
    out += take;
    n -= take;
    at = 0;
  }
}

// Memoised per length under one mutex held during hashing, so concurrent first calls are
// serialised; the digest covers the first n stream bytes from offset 0, as AgentLink::exchange
// sends and /early serves.
std::string pattern_sha256(std::uint64_t n) {
  static std::mutex mu;
  static std::map<std::uint64_t, std::string> known;
  std::lock_guard lock(mu);
  if (auto it = known.find(n); it != known.end()) return it->second;
  Sha256 h;
  std::vector<char> buf(kChunk);
  for (std::uint64_t at = 0; at < n;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - at));
    pattern_bytes(at, buf.data(), take);
    h.update(std::string_view(buf.data(), take));
    at += take;
  }
  return known[n] = h.hex();
}

// Nearest rank on a sorted copy: 100 samples give rank 99, so ms[98]; a single sample gives rank
// 1, so ms[0].
double p99(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  const std::size_t rank = (ms.size() * 99 + 99) / 100;  // nearest rank, 1-based
  return ms[std::min(ms.size(), rank) - 1];
}

// ---- PeerUpstream ---------------------------------------------------------------------------

struct PeerUpstream::Impl {
  // seen is guarded by mu; the counters are atomics, so the accessors read them without the lock.
  PeerUpstreamOptions options;
  std::unique_ptr<test::TlsTestServer> server;
  mutable std::mutex mu;
  std::vector<PeerSeen> seen;
  std::atomic<std::size_t> failed_handshakes{0};
  std::atomic<std::size_t> floods_cut{0};
  std::atomic<std::uint64_t> flood_messages{0};

  void record(PeerSeen s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }

  // Post-handshake messages until the peer goes away, the limit or the server's stop.
  void flood(SSL* ssl, int fd, bool tickets) {
    const auto until = PeerClock::now() + options.flood_limit;
    while (!server->stopping() && PeerClock::now() < until) {
      // The peer's leaving shows as the end of its stream, a reset or an alert, whatever OpenSSL
      // makes of the next write.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        // n == 0 is the end of the stream and n > 0 bytes such as an alert; either, or any error
        // but EAGAIN, counts as the peer cutting the flood.
        if (n >= 0 || errno != EAGAIN) {
          ++floods_cut;
          return;
        }
      }
      const int queued = tickets ? SSL_new_session_ticket(ssl) : SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
      if (queued != 1) break;
      const int r = SSL_do_handshake(ssl);
      if (r != 1) {
        // A send time-out is the peer not reading; anything else is the peer gone.
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_WRITE) ++floods_cut;
        return;
      }
      ++flood_messages;
    }
  }

  void serve(int fd) {
    // Blocking reads and writes on this connection fail after 10 s instead of waiting for ever;
    // flood relies on the send time-out surfacing as SSL_ERROR_WANT_WRITE.
    const timeval io_limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io_limit, sizeof io_limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io_limit, sizeof io_limit);
    UniquePtr<SSL> ssl(SSL_new(server->tls_context()));
    // Any setup or handshake failure only bumps the counter; nothing is recorded in seen.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      ++failed_handshakes;
      return;
    }
    std::string in;
    // One request per pass on a keep-alive connection; bytes past a head or body stay in `in` for
    // the next pass.
    while (!server->stopping()) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(ssl.get(), in)) return;
      }
      const Head h = parse_head(std::string_view(in).substr(0, end));
      in.erase(0, end + 4);
      PeerSeen s;
      {
        const auto sp = h.first_line.find(' ');
        // The target is the text between the first and last space of "METHOD target HTTP/1.1".
        s.target = h.first_line.substr(sp + 1, h.first_line.rfind(' ') - sp - 1);
      }
      BodyDecoder body(h.chunked(), h.length());
      Sha256 hash;
      std::uint64_t got = 0;
      auto count = [&](std::string_view d) {
        hash.update(d);
        got += d.size();
      };
      // Every request is recorded exactly once through finish, with body_complete false when its
      // body was cut short.
      auto finish = [&](bool complete) {
        s.body_size = got;
        s.body_sha256 = hash.hex();
        s.body_complete = complete;
        record(s);
      };
      const std::string& t = s.target;
      // The full response, n stream bytes, goes out before the request body is read; a failed
      // write records the request as incomplete with no body bytes counted.
      if (t.rfind("/early", 0) == 0) {
        const std::uint64_t n = query_value(t, "n");
        if (!write_all(ssl.get(), fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", n))) return;
        std::vector<char> buf(kChunk);
        for (std::uint64_t at = 0; at < n;) {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - at));
          pattern_bytes(at, buf.data(), take);
          if (!write_all(ssl.get(), std::string_view(buf.data(), take))) return finish(false);
          at += take;
        }
        const bool whole = read_body(ssl.get(), in, body, count);
        finish(whole);
        if (!whole) return;
        continue;
      }
      if (t.rfind("/echo", 0) == 0) {
        // The reply is framed as the request was: chunked in gives chunked out, a length in gives
        // the same Content-Length out.
        const std::string head = h.chunked() ? std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                                             : fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", h.length());
        if (!write_all(ssl.get(), head)) return;
        // Received bytes are held until at least block of them are pending; with block 0 (absent)
        // each piece is written back as it arrives.
        const std::uint64_t block = query_value(t, "block");
        std::string held;
        bool sent = true;
        // After one failed write `sent` stays false, so nothing more is written, while the body is
        // still read and counted to its end.
        auto flush = [&] {
          if (!sent || held.empty()) return;
          sent = h.chunked() ? write_all(ssl.get(), fmt::format("{:x}\r\n{}\r\n", held.size(), held))
                             : write_all(ssl.get(), held);
          held.clear();
        };
        auto back = [&](std::string_view d) {
          count(d);
          held.append(d);
          if (held.size() >= block) flush();
        };
        bool whole = read_body(ssl.get(), in, body, back);
        flush();
        // Complete only if the body was read to its end, every write succeeded and, for chunked,
        // the final zero chunk went out.
        whole = whole && sent && (!h.chunked() || write_all(ssl.get(), "0\r\n\r\n"));
        finish(whole);
        if (!whole) return;
        continue;
      }
      const bool whole = read_body(ssl.get(), in, body, count);
      finish(whole);
      if (!whole) return;
      // These targets get no response head: the flood follows the recorded request and the
      // connection ends with it.
      if (t.rfind("/tickets", 0) == 0 || t.rfind("/key-updates", 0) == 0) {
        flood(ssl.get(), fd, t.rfind("/tickets", 0) == 0);
        return;
      }
      if (!write_all(ssl.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  }
};

// One leaf from the test gate CA serves every PeerUpstream in the process. A groups option the TLS
// context rejects throws before the server starts.
PeerUpstream::PeerUpstream(PeerUpstreamOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  static const test::TestCert leaf = test::make_test_leaf(test::test_gate_ca());
  impl_->server = std::make_unique<test::TlsTestServer>(leaf);
  SSL_CTX* ctx = impl_->server->tls_context();
  if (!impl_->options.groups.empty() && SSL_CTX_set1_groups_list(ctx, impl_->options.groups.c_str()) != 1)
    throw std::runtime_error("peer upstream: groups " + impl_->options.groups);
  impl_->server->start(
      {.admit = {}, .serve = [impl = impl_.get()](int fd, std::size_t) { impl->serve(fd); }, .on_stop = {}});
}

// Stops the server before impl_ is released; the serve callback holds only a raw pointer to Impl.
PeerUpstream::~PeerUpstream() { impl_->server->stop(); }

std::uint16_t PeerUpstream::port() const { return impl_->server->port(); }

// Returns a copy taken under the lock, so the caller can read it while connections keep recording.
std::vector<PeerSeen> PeerUpstream::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t PeerUpstream::failed_handshakes() const { return impl_->failed_handshakes; }
std::size_t PeerUpstream::floods_cut() const { return impl_->floods_cut; }
std::uint64_t PeerUpstream::flood_messages() const { return impl_->flood_messages; }

// ---- AgentLink ------------------------------------------------------------------------------

namespace {

// Waits until the socket is ready for the events; false at the deadline.
bool wait_ready(int fd, short events, PeerClock::time_point deadline, short* revents = nullptr) {
  // Polls at most 1 s at a time so the deadline is rechecked; EINTR retries, and any returned
  // event, POLLERR or POLLHUP included, counts as ready.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PeerClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) {
      if (revents) *revents = p.revents;
      return true;
    }
  }
}

// Runs an OpenSSL call on the non-blocking socket until it succeeds, fails or the deadline passes.
template <typename F>
bool ssl_until(SSL* ssl, int fd, PeerClock::time_point deadline, F call, std::string& error) {
  // The error queue and errno are cleared before each try so that a failure reports this call's
  // cause; a want-read or want-write waits for that direction only.
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = call();
    if (r == 1) return true;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!wait_ready(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        error = "timed out";
        return false;
      }
      continue;
    }
    error = e == SSL_ERROR_ZERO_RETURN ? "close_notify" : ssl_error_text();
    return false;
  }
}

}  // namespace

// The destructor frees the SSL before closing its descriptor. `in` outlives a single exchange, so
// bytes read past one response stay for the next.
struct AgentLink::Impl {
  int fd = -1;
  UniquePtr<SSL_CTX> ctx;
  UniquePtr<SSL> ssl;
  std::string authority;
  std::string in;  // decrypted bytes not yet taken
  ~Impl() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
  }
};

AgentLink::AgentLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentLink::~AgentLink() = default;

// With proxy_port 0 it connects straight to the upstream and trusts the test gate CA; otherwise it
// sends CONNECT and trusts target.ca_pem. On any failure link stays null and error names the step.
AgentLink::Opened AgentLink::open(const ProxyTarget& target, const AgentTls& tls, PeerClock::time_point deadline) {
  Opened out;
  auto impl = std::make_unique<Impl>();
  const bool direct = target.proxy_port == 0;
  impl->authority = fmt::format("{}:{}", target.upstream_host, target.upstream_port);
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) {
    out.error = "socket";
    return out;
  }
  const int one = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(direct ? target.upstream_port : target.proxy_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking connect: EINPROGRESS is resolved by waiting for writability and reading SO_ERROR;
  // if the deadline passes first, soerr stays EINPROGRESS and the step fails.
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int soerr = errno;
    if (soerr == EINPROGRESS && wait_ready(impl->fd, POLLOUT, deadline)) {
      socklen_t len = sizeof soerr;
      ::getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    }
    if (soerr != 0) {
      out.error = "connect";
      return out;
    }
  }
  if (!direct) {
    const std::string connect = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: {1}\r\n\r\n",
                                            impl->authority, target.proxy_authorization);
    for (std::size_t done = 0; done < connect.size();) {
      const ssize_t n = ::send(impl->fd, connect.data() + done, connect.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN && wait_ready(impl->fd, POLLOUT, deadline)) {
        continue;
      } else {
        out.error = "CONNECT";
        return out;
      }
    }
    // The proxy sends nothing after its reply until the ClientHello: reading ahead takes no TLS byte.
    std::string reply;
    while (reply.find("\r\n\r\n") == std::string::npos) {
      char buf[512];
      const ssize_t n = ::recv(impl->fd, buf, sizeof buf, 0);
      if (n > 0) {
        reply.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN && wait_ready(impl->fd, POLLIN, deadline)) {
        continue;
      } else {
        out.error = "CONNECT reply";
        return out;
      }
    }
    // The status follows the first space: "HTTP/1.1 407 ..." gives 407, and anything but 200 ends
    // the open here.
    out.connect_status = std::atoi(reply.c_str() + reply.find(' ') + 1);
    if (out.connect_status != 200) {
      out.error = "CONNECT refused";
      return out;
    }
  }
  impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = impl->ctx.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // Partial writes let exchange advance by what each SSL_write_ex took; a moving buffer allows a
  // retried write to pass a different pointer.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!tls.groups.empty() && SSL_CTX_set1_groups_list(ctx, tls.groups.c_str()) != 1) {
    out.error = "groups " + tls.groups;
    return out;
  }
  const std::string& ca = direct ? test::test_gate_ca().cert_pem : target.ca_pem;
  UniquePtr<BIO> bio(BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size())));
  UniquePtr<X509> ca_cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_cert || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca_cert.get()) != 1) {
    out.error = "CA";
    return out;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  impl->ssl.reset(SSL_new(ctx));
  SSL* ssl = impl->ssl.get();
  // The peer's certificate must name upstream_host as an IP address; a host name is not an IP
  // literal, and open fails with "address check".
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.upstream_host.c_str()) != 1) {
    out.error = "address check " + target.upstream_host;
    return out;
  }
  SSL_set_fd(ssl, impl->fd);
  std::string error;
  if (!ssl_until(
          ssl, impl->fd, deadline, [&] { return SSL_connect(ssl); }, error)) {
    out.error = "TLS: " + error;
    return out;
  }
  out.link.reset(new AgentLink(std::move(impl)));
  return out;
}

// Writes and reads on the same non-blocking socket in one loop, so a peer that answers before
// reading the body, or echoes as it reads, does not deadlock the exchange. The body is stream
// bytes from offset 0; only its first 4096 response bytes are kept, while all are counted and
// hashed.
AgentLink::Response AgentLink::exchange(std::string_view method, std::string_view path, std::uint64_t body_size,
                                        PeerClock::time_point deadline) {
  Response res;
  SSL* ssl = impl_->ssl.get();
  const int fd = impl_->fd;
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, path, impl_->authority);
  // A GET with no body carries no Content-Length; any other method gets one, even for zero.
  if (body_size > 0 || method != "GET") head += fmt::format("Content-Length: {}\r\n", body_size);
  head += "\r\n";
  // What is written: the head, then the body's stream bytes.
  std::vector<char> wbuf(head.begin(), head.end());
  std::size_t wat = 0;
  std::uint64_t body_sent = 0;
  bool write_done = false;

  std::string& in = impl_->in;
  std::optional<Head> rhead;
  std::optional<BodyDecoder> body;
  Sha256 hash;
  auto sink = [&](std::string_view d) {
    hash.update(d);
    res.body_size += d.size();
    if (res.body.size() < 4096) res.body.append(d.substr(0, 4096 - res.body.size()));
  };
  auto take_input = [&] {
    if (!rhead) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      rhead = parse_head(std::string_view(in).substr(0, end));
      in.erase(0, end + 4);
      const auto sp = rhead->first_line.find(' ');
      res.status = sp == std::string::npos ? 0 : std::atoi(rhead->first_line.c_str() + sp + 1);
      body.emplace(rhead->chunked(), rhead->length());
    }
    in.erase(0, body->feed(in, sink));
  };
  auto response_done = [&] { return body && body->done(); };

  std::vector<char> rbuf(kChunk);
  // Finishes once the response body is complete and either the request is fully written or the
  // status is not 200, so an early error answer stops the rest of the upload.
  while (!(response_done() && (write_done || res.status != 200))) {
    bool progress = false;
    short events = 0;
    if (!write_done) {
      // When the buffer is drained (at first the head), the next chunk is drawn from the stream at
      // body_sent: a 100000-byte body goes as 65536 then 34464 bytes, and a take of 0 leaves the
      // buffer empty.
      if (wat == wbuf.size()) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, body_size - body_sent));
        wbuf.resize(take);
        pattern_bytes(body_sent, wbuf.data(), take);
        body_sent += take;
        wat = 0;
      }
      if (wbuf.empty()) {
        write_done = true;
      } else {
        std::size_t n = 0;
        ERR_clear_error();
        errno = 0;
        const int r = SSL_write_ex(ssl, wbuf.data() + wat, wbuf.size() - wat, &n);
        if (r == 1) {
          wat += n;
          progress = true;
          if (wat == wbuf.size() && body_sent == body_size) write_done = true;
        } else {
          const int e = SSL_get_error(ssl, r);
          if (e == SSL_ERROR_WANT_WRITE) {
            events |= POLLOUT;
          } else if (e == SSL_ERROR_WANT_READ) {
            events |= POLLIN;
          } else {
            res.error = "write: " + ssl_error_text();
            return res;
          }
        }
      }
    }
    if (!response_done()) {
      std::size_t n = 0;
      ERR_clear_error();
      errno = 0;
      const int r = SSL_read_ex(ssl, rbuf.data(), rbuf.size(), &n);
      if (r == 1) {
        in.append(rbuf.data(), n);
        take_input();
        progress = true;
      } else {
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
          events |= POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          events |= POLLOUT;
        } else {
          res.error = fmt::format("read ({} body bytes): {}", res.body_size,
                                  e == SSL_ERROR_ZERO_RETURN ? "close_notify" : ssl_error_text());
          return res;
        }
      }
    }
    // Waits only when neither direction moved, on the union of what each side asked for.
    if (!progress && !wait_ready(fd, events, deadline)) {
      res.error = fmt::format("timed out: {} of {} body bytes sent, {} received", body_sent, body_size, res.body_size);
      return res;
    }
  }
  res.body_sha256 = hash.hex();
  return res;
}

// Sends key updates until the deadline, checking every 64 messages, and whenever sending blocks,
// whether the proxy ended the tunnel; cut and how tell what ended it. At the deadline a last check
// catches a cut that arrived at the end.
AgentLink::Flood AgentLink::flood_key_updates(PeerClock::time_point deadline) {
  Flood f;
  SSL* ssl = impl_->ssl.get();
  const int fd = impl_->fd;
  // The end of the tunnel shows as bytes (an alert), the end of the stream or a reset.
  auto ended = [&](bool wait) {
    short revents = 0;
    if (wait) {
      if (!wait_ready(fd, POLLIN, std::min(deadline, PeerClock::now() + std::chrono::milliseconds(50)), &revents))
        return false;
    } else {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return false;
      revents = p.revents;
    }
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      f.how = "bytes from the proxy (an alert)";
    } else if (n == 0) {
      f.how = "end of stream";
    } else if (errno != EAGAIN) {
      f.how = std::string("receive: ") + std::strerror(errno);
    } else {
      return false;
    }
    f.cut = true;
    return true;
  };
  while (PeerClock::now() < deadline) {
    if (f.sent % 64 == 0 && ended(false)) return f;
    ERR_clear_error();
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
      f.how = "key update refused: " + ssl_error_text();
      return f;
    }
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) break;
      const int e = SSL_get_error(ssl, r);
      // Blocked sending: if the proxy has not ended the tunnel, it waits up to 50 ms for room and
      // retries; at the deadline it returns uncut.
      if (e == SSL_ERROR_WANT_WRITE) {
        // The proxy takes no more: either it went away or it is busy.
        if (ended(true)) return f;
        if (PeerClock::now() >= deadline) return f;
        wait_ready(fd, POLLOUT, std::min(deadline, PeerClock::now() + std::chrono::milliseconds(50)));
        continue;
      }
      // Any other failure to send means the tunnel is gone.
      f.cut = true;
      f.how = "send: " + ssl_error_text();
      return f;
    }
    ++f.sent;
  }
  ended(false);
  return f;
}

// ---- LatencyProbe ---------------------------------------------------------------------------

LatencyProbe::LatencyProbe(const ProxyTarget& target) {
  // Opening happens here, within 20 s; a failure leaves link_ null and error_ set, and every run
  // then returns no samples.
  auto opened = AgentLink::open(target, {}, PeerClock::now() + std::chrono::seconds(20));
  link_ = std::move(opened.link);
  error_ = opened.error;
}

std::vector<double> LatencyProbe::run(std::size_t n) {
  // stop already set means exactly n requests.
  std::atomic<bool> stop{true};
  return run_until(stop, n, std::chrono::seconds(20));
}

std::vector<double> LatencyProbe::run_until(const std::atomic<bool>& stop, std::size_t min_n,
                                            std::chrono::seconds limit) {
  std::vector<double> ms;
  if (!link_) return ms;
  // At least min_n requests, then more until stop is set; each gets its own deadline of limit.
  while (ms.size() < min_n || !stop.load()) {
    const auto t0 = PeerClock::now();
    const auto r = link_->exchange("GET", "/ok", 0, t0 + limit);
    // The duration is kept even for a failed request, so the failure shows as the last sample.
    ms.push_back(std::chrono::duration<double, std::milli>(PeerClock::now() - t0).count());
    if (!r.error.empty() || r.status != 200) {
      error_ = fmt::format("request {}: status {} {}", ms.size(), r.status, r.error);
      // A failed request drops the link, so later runs on this probe return empty.
      link_.reset();
      break;
    }
  }
  return ms;
}

}  // namespace qb::fault
