#include "tls/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "core/socket_platform.h"

namespace qb {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Records one BIO read hands over once the handshake is done: four full records, one socket read.
constexpr int kRecordsPerRead = 4;
// Input one step may take from the socket before the loop runs others: four full read buffers.
constexpr std::size_t kStepBytes = 256 * 1024;
// SSL calls one step may make that end without data (a record that was not application data).
constexpr int kStepCalls = 16;
// Plaintext taken into records by one write: four full records, one send.
constexpr std::size_t kWriteSlice = 64 * 1024;
// A write starts only while the queue holds less than this.
constexpr std::uint64_t kOutMax = 64 * 1024;
// A read hands its own output (a KeyUpdate in answer, an alert) to the outstanding write while
// the queue holds less than this; beyond it the read waits for the queue itself.
constexpr std::uint64_t kOutHandOffMax = 256 * 1024;

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls stream"; }
  std::string message(int ev) const override {
    switch (static_cast<TlsStreamError>(ev)) {
      case TlsStreamError::post_handshake_flood:
        return "peer sent too many TLS post-handshake messages without application data";
    }
    return "tls stream error";
  }
};

}  // namespace

const std::error_category& tls_stream_category() {
  static const Category c;
  return c;
}

// The stream's transport: first the stage, then the socket, never both in one read. Writes only
// queue; the stream sends the queue. Sends never raise SIGPIPE.
struct TlsBio {
  static TlsStream& of(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

  static int read(BIO* b, char* out, std::size_t len, std::size_t* got) {
    TlsStream& s = of(b);
    BIO_clear_retry_flags(b);
    *got = 0;
    if (len == 0) return 0;
    if (s.stage_pos_ < s.stage_.size()) {
      const char* from = s.stage_.data() + s.stage_pos_;
      const std::size_t n = s.take_records(from, std::min(len, s.stage_.size() - s.stage_pos_));
      std::memcpy(out, from, n);
      s.stage_pos_ += n;
      if (s.stage_pos_ == s.stage_.size()) {
        std::string().swap(s.stage_);
        s.stage_pos_ = 0;
      }
      *got = n;
      return 1;
    }
    if (s.buffered_only_ || s.flooded_) {
      BIO_set_retry_read(b);
      return 0;
    }
    if (s.step_bytes_ >= kStepBytes) {
      s.budget_spent_ = true;
      BIO_set_retry_read(b);
      return 0;
    }
    while (true) {
      ssize_t r = ::recv(s.sock_.native_handle(), out, std::min(len, kStepBytes - s.step_bytes_), 0);
      if (r > 0) {
        const auto n = static_cast<std::size_t>(r);
        s.step_bytes_ += n;
        // Records beyond this read's share wait in the stage for the next one.
        *got = s.take_records(out, n);
        if (*got < n) {
          s.stage_.assign(out + *got, n - *got);
          s.stage_pos_ = 0;
        }
        return 1;
      }
      if (r == 0) {
        s.saw_eof_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        s.blocked_ = true;
        BIO_set_retry_read(b);
      } else {
        s.last_errno_ = errno;
      }
      return 0;
    }
  }

  // Every record is taken: OpenSSL never holds a half-written record, so a read may answer a
  // KeyUpdate while a write's records still wait for the socket. The writes bound the queue.
  static int write(BIO* b, const char* in, std::size_t len, std::size_t* put) {
    TlsStream& s = of(b);
    BIO_clear_retry_flags(b);
    if (s.out_pos_ == s.out_.size()) {
      s.out_.clear();
      s.out_pos_ = 0;
    } else if (s.out_pos_ >= kWriteSlice) {
      s.out_.erase(s.out_.begin(), s.out_.begin() + static_cast<std::ptrdiff_t>(s.out_pos_));
      s.out_pos_ = 0;
    }
    s.out_.insert(s.out_.end(), in, in + len);
    s.appended_ += len;
    *put = len;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF: {
        TlsStream& s = of(b);
        return s.saw_eof_ && s.stage_pos_ == s.stage_.size() ? 1 : 0;
      }
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static const UniquePtr<BIO_METHOD> m = [] {
      UniquePtr<BIO_METHOD> p(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qb tls"));
      if (p && (BIO_meth_set_read_ex(p.get(), read) != 1 || BIO_meth_set_write_ex(p.get(), write) != 1 ||
                BIO_meth_set_ctrl(p.get(), ctrl) != 1 || BIO_meth_set_create(p.get(), create) != 1))
        p.reset();
      return p;
    }();
    return m.get();
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket sock, SSL_CTX* ctx) : sock_(std::move(sock)) {
  error_code ec;
  sock_.native_non_blocking(true, ec);
  const BIO_METHOD* m = TlsBio::method();
  if (ec || !m || !set_no_sigpipe(sock_.native_handle())) return;
  ssl_.reset(SSL_new(ctx));
  BIO* bio = ssl_ ? BIO_new(m) : nullptr;
  if (!bio) {
    ssl_.reset();
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);  // one reference, owned by the SSL object
  // Records are read in as large pieces as the socket has, one recv each, not header then body.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record that is not application data ends the SSL call, so each one is counted and bounded.
  SSL_clear_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
  SSL_set_msg_callback(ssl_.get(), &TlsStream::on_message);
  SSL_set_msg_callback_arg(ssl_.get(), this);
}

TlsStream::~TlsStream() = default;

void TlsStream::on_message(int write_p, int, int content_type, const void*, std::size_t, SSL*, void* arg) {
  auto& s = *static_cast<TlsStream*>(arg);
  if (write_p || content_type != SSL3_RT_HANDSHAKE || !s.established_) return;
  if (++s.post_handshake_run_ > kMaxPostHandshakeRun) s.flooded_ = true;
}

std::size_t TlsStream::take_records(const char* p, std::size_t n) {
  std::size_t i = 0;
  int ended = 0;
  while (i < n) {
    if (record_left_ > 0) {
      const std::size_t k = std::min(record_left_, n - i);
      i += k;
      record_left_ -= k;
    } else {
      header_[header_have_++] = static_cast<unsigned char>(p[i++]);
      if (header_have_ < sizeof header_) continue;
      header_have_ = 0;
      record_left_ = (std::size_t{header_[3]} << 8) | header_[4];
    }
    if (record_left_ == 0 && header_have_ == 0 && ++ended >= kRecordsPerRead && established_) return i;
  }
  return n;
}

void TlsStream::flush_out() {
  while (!out_error_ && out_pos_ < out_.size()) {
    ssize_t r = ::send(sock_.native_handle(), out_.data() + out_pos_, out_.size() - out_pos_, kSendNoSignal);
    if (r >= 0) {
      out_pos_ += static_cast<std::size_t>(r);
      sent_ += static_cast<std::uint64_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    out_error_ = error_code(errno, asio::error::get_system_category());
  }
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
}

void TlsStream::release_out() {
  if (writer_ || out_pos_ != out_.size()) return;
  std::vector<char>().swap(out_);
  out_pos_ = 0;
}

error_code TlsStream::ssl_error(int r) {
  error_code ec;
  switch (SSL_get_error(ssl_.get(), r)) {
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (last_errno_ != 0)
        ec = error_code(last_errno_, asio::error::get_system_category());
      else if (saw_eof_)
        ec = asio::ssl::error::stream_truncated;
      else
        ec = asio::ssl::error::unspecified_system_error;
      break;
    case SSL_ERROR_SSL: {
      unsigned long e = ERR_get_error();
      if (saw_eof_ && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else if (last_errno_ != 0 && e == 0)
        ec = error_code(last_errno_, asio::error::get_system_category());
      else
        ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
      break;
    }
    default:
      ec = asio::ssl::error::unspecified_system_error;
      break;
  }
  ERR_clear_error();
  return ec;
}

TlsStream::Next TlsStream::advance(Op& op, error_code wait_ec, bool cancelled) {
  if (!ssl_) {
    op.ec = asio::error::bad_descriptor;
    op.n = 0;
    return Next::complete;
  }
  if (wait_ec || cancelled) return stop(op, wait_ec ? wait_ec : error_code(asio::error::operation_aborted));
  switch (op.kind) {
    case Kind::read:
      return advance_read(op);
    case Kind::write:
      return advance_write(op);
    case Kind::handshake:
      return advance_handshake(op);
    case Kind::shutdown:
      return advance_shutdown(op);
  }
  return Next::complete;
}

// A wait failed or the operation was cancelled: it reports what it already moved.
TlsStream::Next TlsStream::stop(Op& op, error_code why) {
  switch (op.kind) {
    case Kind::read:
      // Bytes already in the caller's buffer are delivered; only the wait for our answer is cut.
      if (op.holding) return Next::complete;
      op.ec = why;
      op.n = 0;
      return Next::complete;
    case Kind::write:
      // Bytes in records still leave, in order, with the next output.
      writer_ = false;
      op.ec = why;
      if (!op.started) op.n = 0;
      return Next::complete;
    case Kind::handshake:
    case Kind::shutdown:
      op.ec = why;
      op.n = 0;
      return Next::complete;
  }
  return Next::complete;
}

TlsStream::Next TlsStream::advance_read(Op& op) {
  if (op.holding) {
    // The outcome is in; the read's own answer (a KeyUpdate, an alert) is on its way out.
    flush_out();
    if (out_error_ || sent_ >= op.mark) return Next::complete;
    if (writer_ && pending_out() <= kOutHandOffMax) {
      handed_to_writer_ = std::max(handed_to_writer_, op.mark);
      return Next::complete;
    }
    return Next::wait_write;
  }
  if (op.size == 0) return Next::complete;
  if (op.mark > sent_ && !out_error_) {
    // What an earlier step of this read queued goes first.
    flush_out();
    if (op.mark > sent_ && !out_error_) {
      if (!writer_ || pending_out() > kOutHandOffMax) return Next::wait_write;
      handed_to_writer_ = std::max(handed_to_writer_, op.mark);
    }
  }
  SSL* ssl = ssl_.get();
  begin_step();
  const std::uint64_t before = appended_;
  Next waiting = Next::yield;
  for (int calls = 0; calls < kStepCalls; ++calls) {
    ERR_clear_error();
    last_errno_ = 0;
    blocked_ = false;
    std::size_t n = 0;
    int r = SSL_read_ex(ssl, op.data, op.size, &n);
    if (r == 1) {
      // Whole records already read in are taken too, without touching the socket; anything but
      // more bytes is left for the next read.
      buffered_only_ = true;
      while (n < op.size && input_pending()) {
        std::size_t more = 0;
        if (SSL_read_ex(ssl, static_cast<char*>(op.data) + n, op.size - n, &more) != 1) {
          ERR_clear_error();
          break;
        }
        n += more;
      }
      buffered_only_ = false;
      op.n = n;
      post_handshake_run_ = 0;
      break;
    }
    if (flooded_) {
      op.ec = make_error_code(TlsStreamError::post_handshake_flood);
      ERR_clear_error();
      break;
    }
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ) {
      if (blocked_) {
        waiting = Next::wait_read;
        ERR_clear_error();
        break;
      }
      if (budget_spent_) {
        ERR_clear_error();
        break;
      }
      continue;  // a record that carried no data: the next one may
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      // The BIO takes every record, so OpenSSL never asks; should it, the queue must drain.
      ERR_clear_error();
      waiting = Next::wait_write;
      break;
    }
    op.ec = ssl_error(r);
    break;
  }
  const bool decided = op.n > 0 || op.ec;
  flush_out();
  if (appended_ > before && sent_ < appended_ && !out_error_) {
    // This read queued output of its own: it leaves before the read ends or waits for more input,
    // or with the outstanding write, which sends the queue to its end.
    if (writer_ && pending_out() <= kOutHandOffMax) {
      handed_to_writer_ = std::max(handed_to_writer_, appended_);
    } else {
      op.mark = appended_;
      op.holding = decided;
      return Next::wait_write;
    }
  }
  if (decided) return Next::complete;
  if (waiting == Next::wait_read) release_out();
  return waiting;
}

TlsStream::Next TlsStream::advance_write(Op& op) {
  writer_ = true;
  if (!op.started) {
    if (out_error_) {
      writer_ = false;
      op.ec = out_error_;
      return Next::complete;
    }
    if (op.size == 0) {
      writer_ = false;
      return Next::complete;
    }
    flush_out();
    if (!out_error_ && pending_out() >= kOutMax) return Next::wait_write;
    if (!out_error_) {
      ERR_clear_error();
      last_errno_ = 0;
      std::size_t n = 0;
      int r = SSL_write_ex(ssl_.get(), op.data, std::min(op.size, kWriteSlice), &n);
      if (r != 1) {
        writer_ = false;
        op.ec = ssl_error(r);
        return Next::complete;
      }
      op.started = true;
      op.n = n;
      op.mark = appended_;
    }
  }
  flush_out();
  if (out_error_) {
    // Bytes that did not leave are not reported as written.
    writer_ = false;
    op.ec = out_error_;
    op.n = 0;
    return Next::complete;
  }
  if (sent_ >= std::max(op.mark, handed_to_writer_)) {
    writer_ = false;
    return Next::complete;
  }
  return Next::wait_write;
}

int TlsStream::call_once(int (*fn)(SSL*)) {
  ERR_clear_error();
  last_errno_ = 0;
  blocked_ = false;
  const int r = fn(ssl_.get());
  flush_out();
  return r;
}

TlsStream::Next TlsStream::advance_handshake(Op& op) {
  if (op.holding) {
    flush_out();
    if (out_error_) {
      op.ec = out_error_;
      return Next::complete;
    }
    return sent_ >= op.mark ? Next::complete : Next::wait_write;
  }
  SSL* ssl = ssl_.get();
  begin_step();
  for (int calls = 0; calls < kStepCalls; ++calls) {
    const int r = call_once(SSL_do_handshake);
    if (out_error_) {
      op.ec = out_error_;
      return Next::complete;
    }
    if (r == 1) {
      established_ = true;
      op.mark = appended_;
      op.holding = true;
      return sent_ >= op.mark ? Next::complete : Next::wait_write;
    }
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      // Our flight leaves before we wait for the peer's.
      if (pending_out() > 0) return Next::wait_write;
      if (err == SSL_ERROR_WANT_WRITE) return Next::wait_write;
      if (blocked_) return Next::wait_read;
      if (budget_spent_) return Next::yield;
      continue;
    }
    op.ec = ssl_error(r);
    return Next::complete;
  }
  return Next::yield;
}

TlsStream::Next TlsStream::advance_shutdown(Op& op) {
  SSL* ssl = ssl_.get();
  begin_step();
  for (int calls = 0; calls < kStepCalls; ++calls) {
    const int r = call_once(SSL_shutdown);
    if (out_error_) {
      op.ec = out_error_;
      return Next::complete;
    }
    // Our close_notify leaves before we wait for the peer's.
    if (pending_out() > 0) return Next::wait_write;
    if (r == 1) return Next::complete;
    if (r == 0) continue;  // ours is out: the next call waits for theirs
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_WRITE) return Next::wait_write;
      if (blocked_) return Next::wait_read;
      if (flooded_) {
        op.ec = make_error_code(TlsStreamError::post_handshake_flood);
        return Next::complete;
      }
      if (budget_spent_) return Next::yield;
      continue;
    }
    op.ec = ssl_error(r);
    return Next::complete;
  }
  return Next::yield;
}

}  // namespace qb
