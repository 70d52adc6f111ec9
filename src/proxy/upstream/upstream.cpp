#include "proxy/upstream/upstream.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <optional>
#include <tuple>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/async_event.h"
#include "core/deadline.h"
#include "core/log_sink.h"
#include "core/text.h"
#include "crypto/openssl_ptr.h"
#include "proxy/guard/ip_asio.h"
#include "proxy/guard/netguard_async.h"
#include "proxy/http/http_parser.h"
#include "proxy/upstream/connect_race.h"
#include "proxy/upstream/deadline_body.h"
#include "proxy/upstream/pool.h"
#include "tls/trust_roots.h"

namespace qb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using upstream::Conn;
using upstream::ContextPools;
using upstream::err_text;
using upstream::PoolBudget;
using upstream::still_quiet;
using upstream::upstream_error;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// A request the service built without a body.
class EmptyBody final : public BodyReader {
 public:
  asio::awaitable<BodyResult> read_some(char*, std::size_t) override { co_return std::size_t{0}; }
  std::optional<std::uint64_t> known_length() const override { return std::nullopt; }
  bool at_end() const override { return true; }
  void cancel() override {}
};

}  // namespace

struct UpstreamClient::Impl {
  Impl(BlockingPool& pool, bool allow_private, UpstreamOptions o, UniquePtr<SSL_CTX> native)
      : opts(std::move(o)),
        ctx(std::move(native)),
        resolver(pool, allow_private, opts.lookup),
        budget(std::make_shared<PoolBudget>(opts.pool_idle_timeout, opts.pool_max_idle, opts.clock)) {}
  ~Impl() { ContextPools::close_all(budget); }

  UpstreamOptions opts;
  UniquePtr<SSL_CTX> ctx;
  GuardedResolver resolver;
  // Idle connections sit in each context's pools, never here: the last reference to the client
  // may go on any thread, while any context is being destroyed.
  std::shared_ptr<PoolBudget> budget;
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> reused{0};
};

namespace {

using ClientPtr = std::shared_ptr<UpstreamClient::Impl>;

// ---------------------------------------------------------------------------------------------
// One exchange: the request body going up while the response comes down.

struct Exchange {
  Exchange(const asio::any_io_executor& ex, ClientPtr c)
      : client(std::move(c)), pools(&ContextPools::of(ex)), upload_done(ex) {}

  ClientPtr client;
  ContextPools* pools;  // this context's
  std::unique_ptr<Conn> conn;
  std::unique_ptr<BodyReader> req_body;
  bool chunked_upload = false;
  bool upload_running = false;
  bool upload_ok = false;
  std::optional<ProxyError> upload_error;  // the first failure of the body's way up
  AsyncEvent upload_done;
  std::unique_ptr<StreamParser<false>> parser;
  bool upstream_keep_alive = false;
  bool aborted = false;
  // The request body's way up: room for a chunk's size line before the bytes and CRLF after.
  std::vector<char> upload_buf;

  char* upload_data() {
    if (upload_buf.empty()) upload_buf.resize(CHUNK_SIZE_LINE_MAX + kChunk + 2);
    return upload_buf.data() + CHUNK_SIZE_LINE_MAX;
  }

  void cancel_io() {
    if (!conn) return;
    error_code ec;
    conn->tls.next_layer().cancel(ec);
  }
  // The request cannot be completed on this connection: it is shut down both ways, so that a
  // read of the response head fails at once whether it is waiting already or starts later.
  void end_connection() {
    if (!conn) return;
    error_code ec;
    conn->tls.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    conn->tls.next_layer().cancel(ec);
  }
  void abort_upload() {
    aborted = true;
    if (req_body) req_body->cancel();
    cancel_io();
  }
  // The response ended cleanly: the connection goes back only when both sides are complete. A
  // server may answer in full before it reads the body: the body still goes up whole, and its
  // way up ends by itself when the server stops reading or the body's deadlines fire.
  asio::awaitable<void> finish() {
    if (upload_running) co_await upload_done.wait();
    if (conn && upstream_keep_alive && upload_ok && !aborted && parser && parser->is_done() && still_quiet(*conn))
      pools->put(client->budget, std::move(conn));
    conn.reset();
  }
};

asio::awaitable<Result<void, error_code>> write_all(TlsStream& tls, asio::const_buffer bytes) {
  auto [ec, n] = co_await asio::async_write(tls, bytes, use_tuple);
  if (ec) co_return ec;
  co_return Result<void, error_code>{};
}

asio::awaitable<void> run_upload(std::shared_ptr<Exchange> ex) {
  char* const data = ex->upload_data();
  ProxyError err;
  bool ok = false;
  auto& tls = ex->conn->tls;
  while (true) {
    BodyResult r = co_await ex->req_body->read_some(data, kChunk);
    if (ex->aborted) {
      err = transfer_error(codes::QB_5070, "request body abandoned");
      break;
    }
    if (!r) {
      err = r.error();
      // The agent's body failed: the exchange fails with it.
      ex->end_connection();
      break;
    }
    if (*r == 0) {
      Result<void, error_code> sent;
      if (ex->chunked_upload) {
        auto last = write_all(tls, asio::buffer(LAST_CHUNK));
        sent = co_await std::move(last);
      }
      if (sent)
        ok = true;
      else
        err = transfer_error(codes::QB_5070, err_text(sent.error()));
      break;
    }
    std::size_t len = *r;
    const char* start = ex->chunked_upload ? frame_chunk_in_place(data, *r, &len) : data;
    auto piece = write_all(tls, asio::const_buffer(start, len));
    Result<void, error_code> sent = co_await std::move(piece);
    if (!sent) {
      // The server stopped reading (it may have answered early): the response still counts.
      err = transfer_error(codes::QB_5070, err_text(sent.error()));
      break;
    }
  }
  if (!ok && !ex->upload_error) ex->upload_error = std::move(err);
  ex->upload_ok = ok;
  ex->upload_running = false;
  ex->upload_done.notify();
}

// The response body as the server sends it; its end hands the connection back to the pool.
class UpstreamBody final : public BodyReader {
 public:
  UpstreamBody(std::shared_ptr<Exchange> ex, std::optional<std::uint64_t> len) : ex_(std::move(ex)), len_(len) {}
  ~UpstreamBody() override {
    if (!end_) ex_->abort_upload();
  }

  asio::awaitable<BodyResult> read_some(char* buf, std::size_t size) override {
    if (end_) co_return std::size_t{0};
    auto& p = *ex_->parser;
    if (pending_) co_return failure(pending_);
    while (true) {
      if (p.is_done()) {
        end_ = true;
        co_await ex_->finish();
        co_return std::size_t{0};
      }
      if (!ex_->conn) co_return transfer_error(codes::QB_5070, "connection closed");
      // Beast reads no more than the buffer's spare capacity (512 bytes at least): without room
      // a body would move in 512-byte pieces, each a trip through the executor.
      if (ex_->conn->buf.capacity() < kChunk) ex_->conn->buf.reserve(kChunk);
      p.set_output(buf, size);
      error_code ec;
      std::tie(ec, std::ignore) = co_await http::async_read_some(ex_->conn->tls, ex_->conn->buf, p, use_tuple);
      std::size_t got = p.got();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return failure(ec);
      if (got > 0) co_return got;
    }
  }
  // What the head's read left in the buffer (often the whole of a small body) is parsed here.
  std::size_t read_ready(char* buf, std::size_t size) override {
    auto& p = *ex_->parser;
    if (end_ || pending_ || !ex_->conn || p.is_done()) return 0;
    p.set_output(buf, size);
    return p.put_buffered(ex_->conn->buf, &pending_);
  }
  std::optional<std::uint64_t> known_length() const override { return len_; }
  bool at_end() const override { return end_; }
  void cancel() override { ex_->cancel_io(); }

 private:
  ProxyError failure(const error_code& ec) const {
    if (ex_->upload_error && !ex_->aborted) return *ex_->upload_error;
    return transfer_error(codes::QB_5070, err_text(ec));
  }

  std::shared_ptr<Exchange> ex_;
  std::optional<std::uint64_t> len_;
  bool end_ = false;
  error_code pending_;  // a parse failure read_ready found
};

asio::awaitable<ProxyResult<std::unique_ptr<Conn>>> open_conn(ClientPtr c, std::string host, std::uint16_t port,
                                                              std::string key) {
  auto op = upstream::connect_tcp(c->resolver, c->opts, host, port);
  QB_CO_TRY(tcp::socket sock, co_await std::move(op));
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_unique<Conn>(std::move(sock), c->ctx.get(), std::move(key), c->opts.clock);
  if (!conn->tls.valid()) co_return upstream_error("TLS set-up: out of memory");
  SSL* ssl = conn->tls.native_handle();
  // A name the verifier cannot take (an address with a zone, say) must not leave the chain
  // checked alone: the connection fails before its first TLS byte.
  bool name_set = false;
  if (connectable_address_literal(host)) {
    name_set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // Names come from DNS subjectAltNames only, and a wildcard stands for a whole left-most label.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    name_set = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!name_set) {
    ERR_clear_error();
    co_return upstream_error(fmt::format("TLS set-up: the certificate cannot be checked against {}", host));
  }
  c->opened.fetch_add(1, std::memory_order_relaxed);
  auto [hec, hn] = co_await conn->tls.async_handshake(TlsStream::Role::client, use_tuple);
  if (hec) co_return upstream_error(fmt::format("TLS handshake: {}", err_text(hec)));
  co_return std::move(conn);
}

ProxyResponse client_failure(const ForwardRequest& req, const ProxyError& e) {
  log_line(fmt::format("{}: upstream {}: {}\n", e.code, req.log_url, sanitize_for_log(e.detail)));
  return static_error_response(502, fmt::format("{}: upstream connection failed", codes::QB_5070));
}

ProxyResponse head_timeout(const ForwardRequest& req) {
  log_line(fmt::format("{}: upstream {}: response header timeout\n", codes::QB_5070, req.log_url));
  return static_error_response(504, fmt::format("{}: upstream timed out", codes::QB_5070));
}

// The request head as it goes up, or the answer that refuses the request before any connection.
struct Outgoing {
  SecretString head;  // carries the injected values: wiped when released or grown
  bool has_body = false;
  bool head_alone = false;  // the agent waits for a 100 before it sends the body
};
using Prepared = std::variant<Outgoing, ProxyResponse>;

// Hop-by-hop fields go, Host and the body's framing come in, and the head is written out.
Prepared prepare_request(ForwardRequest& req, Exchange& xc, const UpstreamOptions& opts) {
  strip_hop_by_hop(req.headers);
  auto target = parse_request_target(req.upstream_url);
  if (!target || target->form != TargetForm::Absolute)
    return static_error_response(502, "bad upstream uri: invalid uri");
  if (target->scheme != "https") return static_error_response(502, "bad upstream uri: unsupported scheme");
  std::string origin = target->path_and_query;
  if (origin.empty() || origin.front() == '?')
    origin.insert(origin.begin(), '/');  // g++ 12 -O3 misreads insert(0, "/") as overlapping
  if (!req.headers.contains("host")) req.headers.add("host", target->authority);

  if (!req.body) req.body = std::make_unique<EmptyBody>();
  xc.req_body = deadline_body_new(std::move(req.body), opts.body, opts.clock);
  Outgoing out;
  if (auto len = xc.req_body->known_length()) {
    // One Content-Length, the body's own: equal duplicates ("5, 5" or two lines) fold into it.
    req.headers.set("content-length", fmt::format("{}", *len));
    out.has_body = *len > 0;
  } else if (!xc.req_body->at_end()) {
    // HTTP/1.0 servers cannot read chunked; the tunnel lets such a body through only with a length.
    if (req.version == 10) return client_failure(req, upstream_error("HTTP/1.0 request body without a Content-Length"));
    req.headers.remove("content-length");
    req.headers.add("transfer-encoding", "chunked");
    xc.chunked_upload = true;
    out.has_body = true;
  }
  xc.upload_ok = !out.has_body;
  if (auto expect = req.headers.find("expect")) out.head_alone = iequals_ascii(*expect, "100-continue");
  out.head = request_line(req.method, origin, req.version);
  if (auto fields = append_fields(out.head, req.headers); !fields)
    return client_failure(req, upstream_error(fmt::format("invalid header {}", debug_quote(fields.error().name))));
  return out;
}

// A pooled connection when one is still good, else a new one. The only retry there is: take
// checks a pooled connection before reuse and falls back to a fresh one.
asio::awaitable<ProxyResult<void>> obtain_connection(ClientPtr c, Exchange& xc, const std::string& host,
                                                     std::uint16_t port) {
  // Host names are case-insensitive: one pool entry for every spelling.
  std::string key = fmt::format("https://{}", connect_authority(ascii_lower(host), port));
  std::unique_ptr<Conn> conn = xc.pools->take(c->budget, key);
  if (conn) {
    c->reused.fetch_add(1, std::memory_order_relaxed);
  } else {
    auto op = open_conn(c, host, port, std::move(key));
    QB_CO_TRY(conn, co_await std::move(op));
  }
  xc.conn = std::move(conn);
  co_return ProxyResult<void>{};
}

// The head, with the body bytes already at hand in the same write; then the rest of the body goes
// up on its own while the response comes down. Once a byte is written, a failure is the request's.
asio::awaitable<ProxyResult<void>> send_request(std::shared_ptr<Exchange> xc, Outgoing& out) {
  if (out.has_body && !out.head_alone) {
    char* const data = xc->upload_data();
    const std::size_t first = xc->req_body->read_ready(data, kChunk);
    if (xc->chunked_upload)
      append_chunk(out.head, data, first);
    else
      out.head.append(std::string_view(data, first));
  }
  auto head = write_all(xc->conn->tls, asio::buffer(out.head.data(), out.head.size()));
  if (auto sent = co_await std::move(head); !sent) co_return upstream_error(err_text(sent.error()));
  if (out.has_body) {
    xc->upload_running = true;
    asio::co_spawn(co_await asio::this_coro::executor, run_upload(xc), asio::detached);
  }
  co_return ProxyResult<void>{};
}

// Interim (1xx) heads are skipped; a failed read reports the upload's failure when there was one.
asio::awaitable<ProxyResult<void>> read_response_head(const UpstreamOptions& opts, Exchange& xc, bool head_request) {
  while (true) {
    xc.parser = std::make_unique<StreamParser<false>>();
    xc.parser->header_limit(static_cast<std::uint32_t>(opts.max_head_bytes));
    xc.parser->body_limit(boost::none);
    if (head_request) xc.parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(xc.conn->tls, xc.conn->buf, *xc.parser, use_tuple);
    if (ec) co_return upstream_error(xc.upload_error ? xc.upload_error->quoted() : err_text(ec));
    if (xc.parser->headers.fields().size() > opts.max_response_fields)
      co_return upstream_error(fmt::format("response head has more than {} header fields", opts.max_response_fields));
    const unsigned status = xc.parser->status;
    // Upgrades are not carried (Upgrade is stripped both ways): a switched connection speaks
    // another protocol and can never be handed to the agent or to the pool.
    if (status == 101)
      co_return upstream_error("unexpected 101 Switching Protocols: protocol upgrades are not carried");
    if (status < 100 || status >= 200) co_return ProxyResult<void>{};
  }
}

// Everything the response-head deadline covers, connecting included.
asio::awaitable<ProxyResult<void>> exchange_head(ClientPtr c, std::shared_ptr<Exchange> xc, Outgoing& out,
                                                 bool head_request, const std::string& host, std::uint16_t port) {
  auto obtain = obtain_connection(c, *xc, host, port);
  QB_CO_TRY_VOID(co_await std::move(obtain));
  auto sending = send_request(xc, out);
  QB_CO_TRY_VOID(co_await std::move(sending));
  auto reading = read_response_head(c->opts, *xc, head_request);
  co_return co_await std::move(reading);
}

// The exchange failed before a response: the upload stops and the connection goes.
asio::awaitable<void> abandon(Exchange& xc) {
  if (xc.upload_running) {
    xc.abort_upload();
    co_await xc.upload_done.wait();
  }
  xc.conn.reset();
}

// The response head as the agent gets it, with the body streaming behind it.
asio::awaitable<ProxyResponse> to_response(ClientPtr c, std::shared_ptr<Exchange> xc, const ForwardRequest& req) {
  StreamParser<false>& parser = *xc->parser;
  for (const auto& f : parser.headers.fields()) {
    if (!is_safe_header_value(f.value)) {
      xc->abort_upload();
      ProxyError e = upstream_error(fmt::format("invalid response header {}", debug_quote(f.name)));
      if (xc->upload_running) co_await xc->upload_done.wait();
      co_return client_failure(req, e);
    }
  }
  ProxyResponse out;
  out.status = parser.status;
  out.reason = std::move(parser.reason);
  out.headers = std::move(parser.headers);
  xc->upstream_keep_alive = parser.keep_alive();
  strip_hop_by_hop(out.headers);
  out.headers.remove("set-cookie");
  std::optional<std::uint64_t> len;
  if (auto cl = parser.content_length()) len = *cl;
  auto body = std::make_unique<UpstreamBody>(xc, len);
  out.body = deadline_body_new(std::move(body), c->opts.body, c->opts.clock);
  co_return out;
}

asio::awaitable<ProxyResponse> forward_impl(ClientPtr c, ForwardRequest req, std::string host, std::uint16_t port) {
  auto xc = std::make_shared<Exchange>(co_await asio::this_coro::executor, c);
  Prepared prepared = prepare_request(req, *xc, c->opts);
  if (auto* refused = std::get_if<ProxyResponse>(&prepared)) co_return std::move(*refused);
  Outgoing& out = std::get<Outgoing>(prepared);
  // The response-head deadline counts from the handover.
  auto head = exchange_head(c, xc, out, req.method == "HEAD", host, port);
  auto timed = within(std::move(head), c->opts.response_head_timeout);
  std::optional<ProxyResult<void>> got = co_await std::move(timed);
  if (!got || !*got) {
    co_await abandon(*xc);
    if (!got) co_return head_timeout(req);
    co_return client_failure(req, got->error());
  }
  auto response = to_response(c, xc, req);
  co_return co_await std::move(response);
}

}  // namespace

UpstreamClient::UpstreamClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpstreamClient::~UpstreamClient() = default;

asio::awaitable<ProxyResponse> UpstreamClient::forward(ForwardRequest req, std::string connect_host,
                                                       std::uint16_t connect_port) {
  // Not a coroutine: the arguments move straight into the exchange's frame.
  return forward_impl(impl_, std::move(req), std::move(connect_host), connect_port);
}

UpstreamStats UpstreamClient::stats() const {
  UpstreamStats s;
  s.connections_opened = impl_->opened.load(std::memory_order_relaxed);
  s.connections_reused = impl_->reused.load(std::memory_order_relaxed);
  s.idle_connections = impl_->budget->idle_total.load(std::memory_order_relaxed);
  return s;
}

const UpstreamOptions& UpstreamClient::options() const { return impl_->opts; }

ProxyResult<std::shared_ptr<UpstreamClient>> build_upstream_client(BlockingPool& pool, bool allow_private,
                                                                   const std::vector<DerCert>& roots,
                                                                   UpstreamOptions options) {
  UniquePtr<SSL_CTX> owned(SSL_CTX_new(TLS_client_method()));
  if (!owned) return ProxyError(codes::QB_5071, "upstream TLS context: out of memory");
  SSL_CTX* ctx = owned.get();
  auto fail = [&](std::string_view what) {
    ERR_clear_error();
    return ProxyError(codes::QB_5071, fmt::format("upstream TLS context: {}", what));
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return fail("TLS 1.3 unavailable");
  // No finite-field groups: an upstream must not make the worker pay for one through a retry.
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) return fail("key-exchange groups unavailable");
  UniquePtr<X509_STORE> store = trust_store_of(roots);
  if (!store) return fail("certificate store");
  SSL_CTX_set_cert_store(ctx, store.release());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  auto impl = std::make_shared<UpstreamClient::Impl>(pool, allow_private, std::move(options), std::move(owned));
  return std::make_shared<UpstreamClient>(std::move(impl));
}

}  // namespace qb
