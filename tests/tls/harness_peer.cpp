/*
 * Drives one side of a TLS connection with OpenSSL over a raw socket. It does the handshake and
 * any KeyUpdates the plan asks for first, then interleaves randomly sized reads and writes of a
 * repeating byte pattern, checking every received byte against the pattern for recv_key. It ends
 * its own direction with close_notify, close_notify plus one extra record, or a TCP half close.
 * Sizes, pauses and updates come from a generator seeded by plan.seed, all waiting is 50ms polls
 * against one deadline, and the function owns and closes fd.
 */
#include "tls/harness_peer.h"

#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "crypto/openssl_ptr.h"

namespace qb::test {

// Each byte depends on its index j and the key, and the key shifts every byte by key*101 mod 256.
// Example: with key 0, j=0 gives 0 and j=1 gives (7+13)>>3 = 2.
std::vector<std::uint8_t> pattern_block(int key) {
  std::vector<std::uint8_t> b(kPatternPeriod);
  for (std::uint64_t j = 0; j < kPatternPeriod; ++j)
    b[j] = static_cast<std::uint8_t>((((j * j * 7 + j * 13) >> 3) + static_cast<std::uint64_t>(key) * 101) & 0xff);
  return b;
}

// One period plus extra bytes of the repeating block, so a write starting anywhere in the first
// period (offset sent % period) can take up to extra bytes in one piece.
std::vector<std::uint8_t> pattern_source(int key, std::size_t extra) {
  std::vector<std::uint8_t> b = pattern_block(key);
  std::vector<std::uint8_t> out;
  out.reserve(kPatternPeriod + extra);
  while (out.size() < kPatternPeriod + extra)
    out.insert(out.end(), b.begin(), b.begin() + std::min(b.size(), kPatternPeriod + extra - out.size()));
  return out;
}

// at_ is the offset within the period and wraps to 0. Only the first mismatch is kept, as an
// absolute position pos_ + i, and only while none is recorded yet.
void PatternChecker::feed(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (bad_at_ < 0 && p[i] != block_[at_]) bad_at_ = static_cast<std::int64_t>(pos_ + i);
    if (++at_ == kPatternPeriod) at_ = 0;
  }
  pos_ += n;
}

const char* name_of(PeerEnd e) {
  switch (e) {
    case PeerEnd::close_notify:
      return "close_notify";
    case PeerEnd::close_notify_then_data:
      return "close_notify_then_data";
    case PeerEnd::half_close:
      return "half_close";
  }
  // Reached only for a value outside the enum.
  return "?";
}

namespace {

// The OpenSSL error queue is cleared after its oldest entry is read, so the next failure is
// reported on its own.
std::string ssl_error_text(SSL* ssl, int r) {
  const int e = SSL_get_error(ssl, r);
  const unsigned long q = ERR_get_error();
  char buf[256] = "";
  if (q != 0) ERR_error_string_n(q, buf, sizeof buf);
  ERR_clear_error();
  return "SSL_get_error " + std::to_string(e) + " errno " + std::to_string(errno) + " " + buf;
}

// Returns 1..top: a 40% chance of at most 64, 30% of at most 4096, 30% of at most most; a most of
// 0 counts as 1. Example: with most 100 and roll 5, top is min(4096, 100) = 100.
std::size_t pick(std::mt19937_64& rng, std::size_t most) {
  most = std::max<std::size_t>(most, 1);
  const unsigned roll = rng() % 10;
  std::size_t top = roll < 4 ? std::min<std::size_t>(64, most) : roll < 7 ? std::min<std::size_t>(4096, most) : most;
  return 1 + rng() % top;
}

}  // namespace

PeerOutcome run_openssl_peer(int fd, SSL_CTX* ctx, const PeerPlan& plan) {
  // OpenSSL's socket BIO writes with write(2): an alert or a KeyUpdate answer sent after the peer's
  // own FIN must fail with EPIPE, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  PeerOutcome out;
  const auto deadline = std::chrono::steady_clock::now() + plan.limit;
  std::mt19937_64 rng(plan.seed * 7919 + 17);
  UniquePtr<SSL> ssl(SSL_new(ctx));
  // Even when set-up fails, the descriptor is closed here, as the caller hands its ownership over.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    out.failure = "SSL_new";
    ::close(fd);
    return out;
  }
  plan.tls_server ? SSL_set_accept_state(ssl.get()) : SSL_set_connect_state(ssl.get());
  // The poll result is ignored; the loop retries OpenSSL and rechecks the deadline.
  auto wait = [&](short events) {
    pollfd p{fd, events, 0};
    ::poll(&p, 1, 50);
  };
  auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

  while (true) {
    if (late()) {
      out.failure = "handshake timed out";
      break;
    }
    const int r = SSL_do_handshake(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ) {
      wait(POLLIN);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      wait(POLLOUT);
    } else {
      out.failure = "handshake: " + ssl_error_text(ssl.get(), r);
      break;
    }
  }

  // These updates are sent before any application data. Each is counted once OpenSSL accepts it,
  // even if flushing it fails later.
  for (int i = 0; i < plan.key_updates_first && out.failure.empty(); ++i) {
    if (SSL_key_update(ssl.get(), SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
      out.failure = "SSL_key_update: " + ssl_error_text(ssl.get(), 0);
      break;
    }
    ++out.key_updates;
    // The update leaves with the next handshake call, one message each.
    while (true) {
      if (late()) {
        out.failure = "KeyUpdate timed out";
        break;
      }
      const int r = SSL_do_handshake(ssl.get());
      if (r == 1) break;
      const int e = SSL_get_error(ssl.get(), r);
      if (e == SSL_ERROR_WANT_WRITE) {
        wait(POLLOUT);
      } else if (e == SSL_ERROR_WANT_READ) {
        wait(POLLIN);
      } else {
        out.failure = "KeyUpdate: " + ssl_error_text(ssl.get(), r);
        break;
      }
    }
  }

  PatternChecker check(plan.recv_key);
  const std::vector<std::uint8_t> src = pattern_source(plan.send_key, plan.max_write);
  // The read buffer has at least one byte, so pick never gets 0.
  std::vector<std::uint8_t> buf(std::max<std::size_t>(plan.max_read, 1));
  const std::vector<std::uint8_t> after(300, 'Z');
  std::size_t sent = 0, pending = 0;  // pending: length of a write OpenSSL asked to retry
  // A failed handshake or KeyUpdate skips the main loop: reading is off and end_stage starts at 3.
  bool reading = out.failure.empty();
  int end_stage = out.failure.empty() ? 0 : 3;  // 0 sending, 1 close_notify, 2 the record after it, 3 over
  // The loop runs until the other side's stream has ended and this side's ending is done.
  while (reading || end_stage < 3) {
    if (late()) {
      out.failure = "peer timed out: sent " + std::to_string(sent) + " of " + std::to_string(plan.send_total) +
                    ", received " + std::to_string(check.received());
      break;
    }
    bool progressed = false;
    short events = 0;
    // Records the last want, adds the matching poll events and reports whether the call is worth
    // retrying.
    auto want = [&](int e) {
      out.last_want = e;
      if (e == SSL_ERROR_WANT_READ) events |= POLLIN;
      if (e == SSL_ERROR_WANT_WRITE) events |= POLLOUT;
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    };
    // With write_first, reading starts only once this side has sent everything.
    if (reading && (!plan.write_first || end_stage > 0)) {
      if (static_cast<int>(rng() % 1000) < plan.pause_permille)
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl.get(), buf.data(), pick(rng, buf.size()), &n);
      if (r == 1) {
        check.feed(buf.data(), n);
        progressed = true;
      } else {
        const int e = SSL_get_error(ssl.get(), r);
        if (!want(e)) {
          reading = false;
          if (e == SSL_ERROR_ZERO_RETURN) {
            out.end = "close_notify";
          } else {
            const unsigned long q = ERR_peek_error();
            // A TCP close without close_notify counts as "eof", seen either as a syscall error
            // with errno 0 or as OpenSSL's unexpected-EOF reason; anything else is reported as an
            // error.
            out.end = (e == SSL_ERROR_SYSCALL && errno == 0) || ERR_GET_REASON(q) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                          ? "eof"
                          : "error: " + ssl_error_text(ssl.get(), r);
            ERR_clear_error();
          }
        }
      }
    }
    // Only one write is in flight at a time. A retried write reuses pending and the same offset,
    // since sent is unchanged, as OpenSSL requires for retries.
    if (end_stage == 0 && sent < plan.send_total) {
      if (pending == 0) {
        // Random KeyUpdates, with or without a requested answer, fall between writes; a refused
        // one is just dropped from the error queue.
        if (static_cast<int>(rng() % 1000) < plan.key_update_permille) {
          if (SSL_key_update(ssl.get(), rng() % 2 ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) == 1)
            ++out.key_updates;
          ERR_clear_error();
        }
        if (static_cast<int>(rng() % 1000) < plan.pause_permille)
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
        pending = std::min(pick(rng, plan.max_write), plan.send_total - sent);
      }
      std::size_t n = 0;
      // The offset sent % period keeps the stream continuous, and pending ≤ max_write keeps the
      // write inside src. Example: with sent = period + 3, the write starts at byte 3.
      const int r = SSL_write_ex(ssl.get(), src.data() + sent % kPatternPeriod, pending, &n);
      if (r == 1) {
        sent += n;
        pending = 0;
        progressed = true;
      } else if (!want(SSL_get_error(ssl.get(), r))) {
        out.failure = "write: " + ssl_error_text(ssl.get(), r);
        break;
      }
    } else if (end_stage == 0) {
      // A half close sends FIN without close_notify and skips stages 1 and 2.
      if (plan.end == PeerEnd::half_close) {
        ::shutdown(fd, SHUT_WR);
        end_stage = 3;
      } else {
        end_stage = 1;
      }
      progressed = true;
    } else if (end_stage == 1) {
      const int r = SSL_shutdown(ssl.get());
      // SSL_shutdown returns 0 when close_notify is sent but the other side's has not arrived;
      // both count as sent.
      if (r >= 0) {
        end_stage = plan.end == PeerEnd::close_notify_then_data ? 2 : 3;
        progressed = true;
      } else if (!want(SSL_get_error(ssl.get(), r))) {
        out.failure = "close_notify: " + ssl_error_text(ssl.get(), r);
        break;
      }
    } else if (end_stage == 2) {
      // OpenSSL refuses to write after its close_notify; the flag cleared, it seals one more
      // record with the next sequence number, as a misbehaving peer would.
      SSL_set_shutdown(ssl.get(), SSL_get_shutdown(ssl.get()) & ~SSL_SENT_SHUTDOWN);
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl.get(), after.data(), after.size(), &n);
      // The flag is set again, so later OpenSSL calls still see the shutdown as sent.
      SSL_set_shutdown(ssl.get(), SSL_get_shutdown(ssl.get()) | SSL_SENT_SHUTDOWN);
      if (r == 1) {
        end_stage = 3;
        progressed = true;
      } else if (!want(SSL_get_error(ssl.get(), r))) {
        // Our side may have ended its direction first: the connection is over, nothing to add.
        if (reading) out.failure = "record after close_notify: " + ssl_error_text(ssl.get(), r);
        ERR_clear_error();
        end_stage = 3;
      }
    }
    // The loop waits only when nothing moved and OpenSSL asked for I/O; otherwise it goes round
    // again at once.
    if (!progressed && events != 0) wait(events);
  }
  out.received = check.received();
  out.bad_at = check.bad_at();
  out.sent = sent;
  // The SSL is freed first, and then the descriptor is closed here.
  ssl.reset();
  ::close(fd);
  return out;
}

}  // namespace qb::test
