// Pieces of the TLS stream harness shared by its peers: the byte pattern each direction carries,
// a checker that finds the first byte lost, repeated or out of place, and an independent TLS peer
// made of OpenSSL's own SSL object on a socket of its own, driven by its own poll loop.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qb::test {

// A direction's bytes repeat with a prime period, so that a piece lost, repeated or moved by any
// amount short of the period no longer matches. tls_peer.py computes the same block.
inline constexpr std::size_t kPatternPeriod = 65521;
std::vector<std::uint8_t> pattern_block(int key);
// The block repeated to period + extra bytes: the bytes from offset k are at data() + k % period.
std::vector<std::uint8_t> pattern_source(int key, std::size_t extra);

class PatternChecker {
 public:
  explicit PatternChecker(int key) : block_(pattern_block(key)) {}
  void feed(const std::uint8_t* p, std::size_t n);
  std::uint64_t received() const { return pos_; }
  bool ok() const { return bad_at_ < 0; }
  std::int64_t bad_at() const { return bad_at_; }

 private:
  std::vector<std::uint8_t> block_;
  std::uint64_t pos_ = 0;
  std::size_t at_ = 0;  // pos_ % period
  std::int64_t bad_at_ = -1;
};

// How the peer ends its direction once its bytes are sent.
enum class PeerEnd {
  close_notify,            // close_notify; it goes on reading
  close_notify_then_data,  // close_notify, then a valid application record that must not be delivered
  half_close,              // a TCP FIN without close_notify
};
const char* name_of(PeerEnd e);

struct PeerPlan {
  bool tls_server = false;
  std::uint64_t seed = 1;
  std::size_t send_total = 0;
  int send_key = 0, recv_key = 0;
  std::size_t max_write = 64 * 1024;
  std::size_t max_read = 64 * 1024;
  bool write_first = false;     // sends everything before it reads a byte
  int key_update_permille = 0;  // before each write: SSL_key_update, requested or not
  int pause_permille = 0;       // before each write and each read: a pause of up to a millisecond
  int rcvbuf = 0;               // the peer socket's receive buffer (0: the system's)
  int key_updates_first = 0;    // KeyUpdates sent in a row right after the handshake, before any data
  PeerEnd end = PeerEnd::close_notify;
  std::chrono::milliseconds limit{20000};
};

struct PeerOutcome {
  std::uint64_t received = 0;
  std::int64_t bad_at = -1;  // first byte that did not match, or -1
  std::string end = "none";  // how our direction ended: close_notify, eof, or error: ...
  std::string failure;       // the peer's own failure (handshake, write, time limit)
  int key_updates = 0;       // sent
  std::uint64_t sent = 0;
  int last_want = 0;  // what OpenSSL last waited for: SSL_ERROR_WANT_READ or _WRITE
};

// Runs the peer on fd (non-blocking, owned: closed at the end) until both directions are over.
PeerOutcome run_openssl_peer(int fd, SSL_CTX* ctx, const PeerPlan& plan);

}  // namespace qb::test
