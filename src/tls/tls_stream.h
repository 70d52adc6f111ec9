// A TLS stream on a TCP socket: OpenSSL reads and writes the socket through a small BIO, and the
// stream waits for readiness whenever OpenSSL would block.
//
// Full duplex: one read and one write may be outstanding at once (a handshake or a shutdown runs
// alone). The records OpenSSL writes are gathered in one output queue, in order; a write completes
// only once the records carrying its bytes have left through the socket, while a read never waits
// for output that is not its own, so a peer that sends before it reads cannot wedge the stream.
//
// Each step takes a bounded amount of input and then goes back to the event loop, and a peer that
// sends a run of post-handshake messages (KeyUpdate, NewSessionTicket) with no data between them is
// cut off: one peer cannot hold the thread that serves others.
//
// The records of one write leave in one send. Bytes read before the TLS stream began (the
// ClientHello sent with a CONNECT head) go to the handshake as a buffer and are read first, never
// mixed with socket bytes in one read. Include only from .cpp files that use Asio.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "crypto/openssl_ptr.h"

namespace qb {

enum class TlsStreamError {
  // More consecutive post-handshake messages than any sound peer sends.
  post_handshake_flood = 1,
};
const std::error_category& tls_stream_category();
inline boost::system::error_code make_error_code(TlsStreamError e) {
  return boost::system::error_code(std::error_code(static_cast<int>(e), tls_stream_category()));
}

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  enum class Role { client, server };

  // Post-handshake messages accepted in a row without application data between them.
  static constexpr int kMaxPostHandshakeRun = 32;

  // The SSL object fails to build only when memory runs out: valid() tells.
  TlsStream(boost::asio::ip::tcp::socket sock, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool valid() const { return ssl_ != nullptr; }
  SSL* native_handle() { return ssl_.get(); }
  boost::asio::ip::tcp::socket& socket() { return sock_; }
  // The name Asio's own streams give their socket.
  boost::asio::ip::tcp::socket& next_layer() { return sock_; }
  // Room for several records per socket read; a read then returns as many whole records as the
  // read brought in and the buffer takes. Given back while idle, as the record buffers are.
  void set_read_buffer(std::size_t bytes) {
    if (ssl_) SSL_set_default_read_buffer_len(ssl_.get(), bytes);
  }
  executor_type get_executor() { return sock_.get_executor(); }
  // Peer bytes taken from the socket that no read has consumed yet: in the stream's own stage or
  // in OpenSSL's buffers (a record read ahead, a close_notify).
  bool input_pending() const { return stage_pos_ < stage_.size() || (ssl_ && SSL_has_pending(ssl_.get())); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer b = first_buffer<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp{this, Op{Kind::read, b.data(), b.size()}}, token, sock_);
  }

  // One SSL write of (a slice of) the first non-empty buffer: a head and its first body bytes in
  // one buffer leave in one record.
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    boost::asio::const_buffer b = first_buffer<boost::asio::const_buffer>(buffers);
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp{this, Op{Kind::write, const_cast<void*>(b.data()), b.size()}}, token, sock_);
  }

  // already_read: bytes of the peer's that came before the stream began; they are copied.
  template <typename Token>
  auto async_handshake(Role role, boost::asio::const_buffer already_read, Token&& token) {
    stage_.assign(static_cast<const char*>(already_read.data()), already_read.size());
    stage_pos_ = 0;
    return async_handshake(role, std::forward<Token>(token));
  }

  template <typename Token>
  auto async_handshake(Role role, Token&& token) {
    if (ssl_) role == Role::server ? SSL_set_accept_state(ssl_.get()) : SSL_set_connect_state(ssl_.get());
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp{this, Op{Kind::handshake, nullptr, 0}}, token, sock_);
  }

  // Sends close_notify and waits for the peer's.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp{this, Op{Kind::shutdown, nullptr, 0}}, token, sock_);
  }

 private:
  enum class Kind { read, write, handshake, shutdown };
  // What an operation does next: finish, wait for the socket, or let the loop run others first.
  enum class Next { complete, wait_read, wait_write, yield };

  struct Op {
    Kind kind;
    void* data;
    std::size_t size;
    std::size_t n = 0;       // read: bytes delivered; write: bytes taken into records
    std::uint64_t mark = 0;  // output that must have left before the operation completes
    bool holding = false;    // the outcome is decided; only the output above is awaited
    bool started = false;    // write: its bytes are in records
    boost::system::error_code ec{};
  };

  template <typename Buffer, typename Sequence>
  static Buffer first_buffer(const Sequence& seq) {
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // One bounded step of the operation. wait_ec: how the wait before it ended.
  Next advance(Op& op, boost::system::error_code wait_ec, bool cancelled);
  Next advance_read(Op& op);
  Next advance_write(Op& op);
  Next advance_handshake(Op& op);
  Next advance_shutdown(Op& op);
  Next stop(Op& op, boost::system::error_code why);
  // One SSL call of a handshake or shutdown step, its output then sent as far as the socket takes.
  int call_once(int (*fn)(SSL*));
  // The error of a failed SSL call; r is what it returned.
  boost::system::error_code ssl_error(int r);
  // Sends what the socket takes of the output queue without waiting; a failure sticks.
  void flush_out();
  std::uint64_t pending_out() const { return appended_ - sent_; }
  // While the stream only waits for its peer, the output queue's memory goes back.
  void release_out();
  void begin_step() {
    step_bytes_ = 0;
    blocked_ = false;
    budget_spent_ = false;
  }
  static void on_message(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl,
                         void* arg);

  struct IoOp {
    TlsStream* s;
    Op op;
    bool first = true;
    bool posted_result = false;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code wait_ec = {}) {
      if (posted_result) return self.complete(op.ec, op.n);
      const bool cancelled = self.cancelled() != boost::asio::cancellation_type::none;
      switch (s->advance(op, wait_ec, cancelled)) {
        case Next::wait_read:
          first = false;
          return s->sock_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
        case Next::wait_write:
          first = false;
          return s->sock_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
        case Next::yield:
          first = false;
          return boost::asio::post(std::move(self));
        case Next::complete:
          break;
      }
      // A handler never runs inside the call that started the operation.
      if (first) {
        posted_result = true;
        return boost::asio::post(std::move(self));
      }
      self.complete(op.ec, op.n);
    }
  };

  friend struct TlsBio;
  boost::asio::ip::tcp::socket sock_;
  // Peer bytes not yet handed to OpenSSL: first those read before the stream began, later the
  // records of a socket read beyond what one BIO read hands over. Never mixed with socket bytes
  // in one BIO read.
  std::string stage_;
  std::size_t stage_pos_ = 0;
  // Where the peer's record stream stands, so a BIO read hands over whole records, a few at a time:
  // OpenSSL handles every record it holds in one call, and a run of tiny records would hold the
  // thread for a whole buffer's worth.
  unsigned char header_[5] = {};
  std::size_t header_have_ = 0;
  std::size_t record_left_ = 0;
  // Bytes of p[0, n) up to the end of the last record one BIO read may hand over.
  std::size_t take_records(const char* p, std::size_t n);

  // The output queue: records not yet sent are out_[out_pos_..]. appended_ and sent_ count every
  // byte ever queued and sent, so an operation knows when its own records have left.
  std::vector<char> out_;
  std::size_t out_pos_ = 0;
  std::uint64_t appended_ = 0;
  std::uint64_t sent_ = 0;
  boost::system::error_code out_error_;  // a failed send: nothing more can leave
  bool writer_ = false;                  // a write is outstanding and sends the queue to its end
  std::uint64_t handed_to_writer_ = 0;   // output of reads the outstanding write sends too

  // Input of the current step.
  std::size_t step_bytes_ = 0;
  bool blocked_ = false;        // the socket had nothing more
  bool budget_spent_ = false;   // the step took its share; the rest waits for the next step
  bool buffered_only_ = false;  // reads take what is held already, never the socket

  int last_errno_ = 0;    // of the last failed socket call
  bool saw_eof_ = false;  // the peer closed its side of the TCP stream
  bool established_ = false;
  int post_handshake_run_ = 0;
  bool flooded_ = false;
  UniquePtr<SSL> ssl_;
};

}  // namespace qb
