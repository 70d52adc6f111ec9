// Upstream connections through the real binary, against an HTTPS upstream whose TLS records and
// TCP segments the test controls: what a response leaves behind on a connection never reaches
// another agent, a host the certificate check cannot take is refused before any secret leaves,
// and a malformed request body is refused at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/codecs.h"
#include "fault/harness.h"
#include "support/bounded_thread.h"
#include "support/enrol_blob.h"
#include "support/https_test_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

void set_io_limit(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string drain(BIO* b) {
  std::string out;
  char buf[16384];
  int n;
  while ((n = BIO_read(b, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// "HTTP/1.1 200 OK" with a body of 'a's that makes the whole response exactly n bytes.
std::string response_of_size(std::size_t n) {
  for (std::size_t len = 0; len <= n; ++len) {
    std::string r = test::http_response(200, "OK", std::string(len, 'a'));
    if (r.size() == n) return r;
  }
  throw std::runtime_error("no response of that size");
}

const std::string& stray_response() {
  static const std::string r = test::http_response(200, "OK", "stray", {"X-Desync: yes"});
  return r;
}

// HTTPS on 127.0.0.1 or ::1, one thread per connection. Each answer's records are gathered in a
// memory BIO and leave in one send(), so whatever follows a response shares its segment.
//   /pair/N        a response of exactly N bytes (one record), then a second whole response
//                  ("stray", X-Desync: yes) in a record of its own, in the same send
//   /close-notify  a response, then close_notify in the same send; the TCP connection stays open
//   /hold          no answer; waits for the proxy to close
//   other          200 with the body "own:" and the target
class ScriptedUpstream {
 public:
  ScriptedUpstream(const test::TestCert& leaf, bool v6) : ctx_(SSL_CTX_new(TLS_server_method())) {
    test::use_test_cert(ctx_, leaf);
    SSL_CTX_set_num_tickets(ctx_, 0);
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // A machine without IPv6 loopback leaves the upstream without a port: the test skips.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    acceptor_ = test::BoundedThread([this] { accept_loop(); });
  }
  ~ScriptedUpstream() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join_or_abort(test::kTeardownLimit, "the scripted upstream's accept thread");
    for (auto& t : workers_) t.join_or_abort(test::kTeardownLimit, "a scripted upstream connection");
    for (int fd : fds_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  std::uint16_t port() const { return port_; }  // 0 when it could not listen
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return fds_.size();
  }
  // Each request head as it arrived, with its connection (1 for the first accepted).
  std::vector<std::pair<std::size_t, std::string>> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (true) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      set_io_limit(fd, 20s);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd, id = fds_.size()] { serve(fd, id); });
    }
  }

  // Waits until the proxy closes the connection (or the limit passes).
  static void until_closed(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  void serve(int fd, std::size_t id) {
    SSL* ssl = SSL_new(ctx_);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_accept_state(ssl);
    run(fd, id, ssl, rbio, wbio);
    SSL_free(ssl);
    ERR_clear_error();
  }

  void run(int fd, std::size_t id, SSL* ssl, BIO* rbio, BIO* wbio) {
    auto pull = [&] {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      BIO_write(rbio, buf, static_cast<int>(n));
      return true;
    };
    while (true) {
      int r = SSL_do_handshake(ssl);
      if (!send_all(fd, drain(wbio))) return;
      if (r == 1) break;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !pull()) return;
    }
    std::string in;
    while (true) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        char buf[16384];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !pull()) return;
      }
      const std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      {
        std::lock_guard lock(mu_);
        requests_.emplace_back(id, head);
      }
      const std::size_t sp = head.find(' ');
      const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      auto write = [&](const std::string& text) { SSL_write(ssl, text.data(), static_cast<int>(text.size())); };
      if (target.starts_with("/pair/")) {
        write(response_of_size(std::stoul(target.substr(6))));
        write(stray_response());
      } else if (target == "/close-notify") {
        write(test::http_response(200, "OK", "closing"));
        SSL_shutdown(ssl);
        send_all(fd, drain(wbio));
        until_closed(fd);
        return;
      } else if (target == "/hold") {
        until_closed(fd);
        return;
      } else {
        write(test::http_response(200, "OK", "own:" + target));
      }
      if (!send_all(fd, drain(wbio))) return;
    }
  }

  SSL_CTX* ctx_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  test::BoundedThread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<test::BoundedThread> workers_;
  std::vector<std::pair<std::size_t, std::string>> requests_;
  bool stopping_ = false;
};

struct Reply {
  int status = 0;  // 0: no complete answer
  std::string head;
  std::string body;
};

// An agent on one tunnel, with blocking sockets under a time limit: CONNECT, TLS verified against
// the proxy's CA (the name is not checked: some CONNECT hosts here are no certificate name), then
// requests one after another.
class Agent {
 public:
  Agent(std::uint16_t proxy_port, const std::string& proxy_authorization, const std::string& ca_pem,
        const std::string& connect_authority) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    set_io_limit(fd_, 15s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(proxy_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (!send_all(fd_, fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: {1}\r\n\r\n",
                                   connect_authority, proxy_authorization)))
      return;
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) return;  // byte by byte: nothing of the TLS stream is taken
      got += c;
    }
    connect_status_ = std::atoi(got.c_str() + 9);
    if (connect_status_ != 200) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    BIO* pem = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    tls_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~Agent() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  int connect_status() const { return connect_status_; }
  bool tls() const { return tls_; }

  // Sends the bytes as they are and reads one response delimited by its Content-Length.
  Reply request(std::string_view raw) {
    Reply r;
    if (!tls_ || SSL_write(ssl_, raw.data(), static_cast<int>(raw.size())) <= 0) return r;
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!pull()) return r;
    r.head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    std::string lower = r.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t len = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      len = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    while (in_.size() < len)
      if (!pull()) return r;
    r.body = in_.substr(0, len);
    in_.erase(0, len);
    r.status = std::atoi(r.head.c_str() + 9);
    return r;
  }

 private:
  bool pull() {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int connect_status_ = 0;
  bool tls_ = false;
  std::string in_;
};

constexpr const char* kSecret = "zone-secret-5d1e";

// An enrolled copy of the binary with the private-network opt-in, serving on one worker context,
// so that every tunnel shares one pool of upstream connections.
class UpstreamConn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_gate_ca(); }

  void SetUp() override {
    gate_.set_answer("ext.match", test::answer_result("[]"));  // no URL-match entries
    const auto enrolled = fault::enrol_copy(QB_BINARY, dir_.path(), gate_);
    ASSERT_EQ(enrolled.status, 0) << enrolled.output;
    exe_ = enrolled.exe;
    for (int attempt = 0; attempt < 3 && !serve_; ++attempt) {
      const std::uint16_t port = test::closed_loopback_port();
      serve_ = std::make_unique<fault::Child>(
          exe_, std::vector<std::string>{"serve"}, dir_.path(),
          std::map<std::string, std::string>{{"QUORBELT_PROXY_PORT", std::to_string(port)},
                                             {"TOKIO_WORKER_THREADS", "1"}},
          "");
      if (serve_->wait_for_out("Point your agent at:", 20s)) {
        proxy_port_ = port;
      } else {
        serve_.reset();  // the port was taken in between: try another
      }
    }
    ASSERT_TRUE(serve_);
    auth_ = "Basic " + encode_base64("quorbelt:" + test::read_file(dir_ / "proxy-auth"));
    ca_pem_ = test::read_file(dir_ / "ca-cert.pem");
  }

  void TearDown() override {
    if (!serve_) return;
    serve_->signal(SIGINT);
    EXPECT_EQ(serve_->wait(30s), 0) << serve_->err();
  }

  // Waits until the proxy holds no agent connection: the tunnel before has ended, and what it
  // leaves to the pool is there.
  bool agents_gone() const {
    for (int i = 0; i < 1500; ++i) {
      if (fault::connections_on(serve_->pid(), proxy_port_) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<Agent> agent(const std::string& connect_authority) {
    return std::make_unique<Agent>(proxy_port_, auth_, ca_pem_, connect_authority);
  }

  // The entry "api" with the field "token", bound to the URL.
  void bind_secret_to(const std::string& url) {
    gate_.set_answer(
        "search.query",
        test::answer_result(fmt::format(
            R"([{{"entry_id":"e1","title":"api","data":{{"fields":[{{"label":"token","value":"{}","tier":1}}],)"
            R"("urls":["{}"]}}}}])",
            kSecret, url)));
  }

  test::TempDir dir_;
  test::TestGate gate_;
  std::filesystem::path exe_;
  std::unique_ptr<fault::Child> serve_;
  std::uint16_t proxy_port_ = 0;
  std::string auth_;
  std::string ca_pem_;
};

const test::TestCert& loopback_leaf() {
  static const test::TestCert leaf = test::make_test_leaf(test::test_gate_ca());
  return leaf;
}

std::string get(const std::string& target, const std::string& host, const std::string& extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, host, extra);
}

// Agent A's response is followed, in the same segment, by a second whole response that no request
// asked for. Agent B, on another tunnel of the same worker, must get its own answer. The sizes put
// the end of A's response where a read of the proxy's may end.
TEST_F(UpstreamConn, BytesAfterAResponseNeverReachAnotherAgent) {
  ScriptedUpstream up(loopback_leaf(), false);
  ASSERT_NE(up.port(), 0);
  const std::string authority = fmt::format("127.0.0.1:{}", up.port());
  for (std::size_t size : {100, 511, 512, 513, 1024, 4096, 16384}) {
    SCOPED_TRACE(fmt::format("first response of {} bytes", size));
    {
      auto a = agent(authority);
      ASSERT_TRUE(a->tls());
      Reply ra = a->request(get(fmt::format("/pair/{}", size), authority));
      EXPECT_EQ(ra.head + ra.body, response_of_size(size));
    }
    ASSERT_TRUE(agents_gone());
    auto b = agent(authority);
    ASSERT_TRUE(b->tls());
    for (int i = 0; i < 2; ++i) {
      Reply rb = b->request(get("/b", authority));
      EXPECT_EQ(rb.status, 200);
      EXPECT_EQ(rb.body, "own:/b");
      EXPECT_EQ(rb.head.find("X-Desync"), std::string::npos) << rb.head;
    }
  }
}

// A response followed by close_notify in one segment: the connection is not kept, and the next
// request, from another agent, is served on a fresh one.
TEST_F(UpstreamConn, AResponseFollowedByCloseNotifyLeavesNoConnectionBehind) {
  ScriptedUpstream up(loopback_leaf(), false);
  ASSERT_NE(up.port(), 0);
  const std::string authority = fmt::format("127.0.0.1:{}", up.port());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      auto a = agent(authority);
      ASSERT_TRUE(a->tls());
      Reply ra = a->request(get("/close-notify", authority));
      EXPECT_EQ(ra.status, 200);
      EXPECT_EQ(ra.body, "closing");
    }
    ASSERT_TRUE(agents_gone());
    auto b = agent(authority);
    ASSERT_TRUE(b->tls());
    Reply rb = b->request(get("/b", authority));
    EXPECT_EQ(rb.status, 200) << rb.head << rb.body;
    EXPECT_EQ(rb.body, "own:/b");
  }
  EXPECT_EQ(serve_->err().find("QB-5070"), std::string::npos) << serve_->err();
}

// A CONNECT to ::1 with a zone, whose server shows a certificate for another name: OpenSSL cannot
// take the zoned text as an address to check, so the connection is refused before TLS, and the
// secret bound to that host never leaves.
TEST_F(UpstreamConn, AZonedAddressTheCertificateCheckCannotTakeIsRefused) {
  const test::TestCert wrong =
      test::make_test_leaf(test::test_gate_ca(), {.common_name = "wrong.example", .alt_names = "DNS:wrong.example"});
  ScriptedUpstream up(wrong, true);
  if (up.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  for (std::string host : {"::1%lo", "::1%25lo", "::1%0", "::1%1"}) {
    SCOPED_TRACE(host);
    const std::string authority = fmt::format("[{}]:{}", host, up.port());
    bind_secret_to(fmt::format("https://[{}]", host));
    auto a = agent(authority);
    ASSERT_EQ(a->connect_status(), 200);
    ASSERT_TRUE(a->tls());
    Reply r = a->request(get("/secret", authority, "Authorization: Bearer quorbelt://api/token\r\n"));
    EXPECT_EQ(r.status, 502) << r.head << r.body;
    EXPECT_EQ(r.body, "QB-5070: upstream connection failed\n");
    EXPECT_TRUE(
        serve_->wait_for_err(fmt::format("QB-5070: upstream https://[{}]:{}/secret: ", host, up.port()), 1, 10s))
        << serve_->err();
  }
  EXPECT_TRUE(up.requests().empty());
  EXPECT_EQ(serve_->err().find(kSecret), std::string::npos);
}

// The connection that carried the last request for the target, 0 when none did.
std::size_t connection_of(const ScriptedUpstream& up, std::string_view target) {
  const auto all = up.requests();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->second.starts_with(fmt::format("POST {} ", target)) ||
        it->second.starts_with(fmt::format("GET {} ", target)))
      return it->first;
  return 0;
}

// A chunk-size line that is not hexadecimal digits: the agent gets a 400 at once (not the
// response-head deadline's 504, which the agent's own read limit is well under), and the upstream
// connection that may have carried the head is not used again.
TEST_F(UpstreamConn, AMalformedChunkSizeIsRefusedAtOnce) {
  ScriptedUpstream up(loopback_leaf(), false);
  ASSERT_NE(up.port(), 0);
  const std::string authority = fmt::format("127.0.0.1:{}", up.port());
  for (std::string size_line : {"0x5", "-5"}) {
    SCOPED_TRACE(size_line);
    {
      auto a = agent(authority);
      ASSERT_TRUE(a->tls());
      Reply r = a->request(
          fmt::format("POST /hold HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n{}\r\nhello\r\n0\r\n\r\n",
                      authority, size_line));
      EXPECT_EQ(r.status, 400) << r.head << r.body;
    }
    const std::size_t held = connection_of(up, "/hold");
    auto b = agent(authority);
    ASSERT_TRUE(b->tls());
    Reply rb = b->request(get("/b", authority));
    EXPECT_EQ(rb.body, "own:/b");
    if (held != 0) {
      EXPECT_NE(connection_of(up, "/b"), held);
    }
  }
  // The refusal is the connection's line, as for a bad head.
  EXPECT_TRUE(serve_->wait_for_err("QB-5071: serve tunnel: invalid HTTP request: ", 2, 10s)) << serve_->err();
}

}  // namespace
}  // namespace qb
