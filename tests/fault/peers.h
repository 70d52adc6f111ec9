// Peers for the data path of the real binary: an HTTPS upstream that answers before it reads,
// echoes as it reads, or floods post-handshake messages; agents of plain OpenSSL on non-blocking
// sockets that move many MiB both ways at once, send KeyUpdates as fast as the socket takes, or
// offer only the key-exchange groups they are given. Every wait has a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/harness.h"

namespace qb::fault {

using PeerClock = std::chrono::steady_clock;

// The bytes of a fixed pseudo-random stream from offset on; its period is no power of two, so a
// lost or doubled record never lines up with it.
void pattern_bytes(std::uint64_t offset, char* out, std::size_t n);
// SHA-256 (hex) of the stream's first n bytes.
std::string pattern_sha256(std::uint64_t n);

struct PeerUpstreamOptions {
  std::string groups;  // the server's key-exchange groups (OpenSSL's list form); empty: OpenSSL's defaults
  std::chrono::seconds flood_limit{15};
};

// A request as the upstream read it.
struct PeerSeen {
  std::string target;
  std::uint64_t body_size = 0;
  std::string body_sha256;
  bool body_complete = false;
};

// HTTPS on 127.0.0.1 with a leaf from the test gate's CA, a thread and blocking OpenSSL per
// connection:
//   /early?n=N    200 with N stream bytes, written in full before the request body is read
//   /echo         200 as long as the request body, each piece sent back as it arrives; with
//                 ?block=N, sent back in blocks of N bytes, nothing read while a block goes out
//   /tickets      NewSessionTicket messages as fast as the socket takes them, never a response
//   /key-updates  KeyUpdate messages likewise
//   other         200 "ok" after the request body
class PeerUpstream {
 public:
  explicit PeerUpstream(PeerUpstreamOptions options = {});
  ~PeerUpstream();
  PeerUpstream(const PeerUpstream&) = delete;
  PeerUpstream& operator=(const PeerUpstream&) = delete;

  std::uint16_t port() const;
  std::vector<PeerSeen> seen() const;
  std::size_t failed_handshakes() const;
  // Floods that ended because the peer went away, and messages sent in all floods.
  std::size_t floods_cut() const;
  std::uint64_t flood_messages() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

struct AgentTls {
  std::string groups;  // OpenSSL's list form; empty: OpenSSL's defaults
};

// One agent connection: through the proxy (CONNECT, then TLS as the target with the proxy's CA),
// or straight to the upstream (TLS with the test gate's CA) when target.proxy_port is 0.
class AgentLink {
 public:
  ~AgentLink();
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  struct Opened {
    std::unique_ptr<AgentLink> link;  // null on failure
    int connect_status = 0;
    std::string error;  // what failed: "connect", "CONNECT reply", "TLS: ..."
  };
  static Opened open(const ProxyTarget& target, const AgentTls& tls, PeerClock::time_point deadline);

  struct Response {
    int status = 0;
    std::uint64_t body_size = 0;
    std::string body;  // the first 4 KiB
    std::string body_sha256;
    std::string error;  // empty when the whole response arrived
  };
  // A request with a body of body_size stream bytes (Content-Length), sent while the response is
  // read: both directions move at once, as far as the peer lets them.
  Response exchange(std::string_view method, std::string_view path, std::uint64_t body_size,
                    PeerClock::time_point deadline);

  struct Flood {
    std::uint64_t sent = 0;  // KeyUpdate messages written
    bool cut = false;        // the proxy ended the tunnel (an alert, the end of the stream or a reset)
    std::string how;         // what showed the end
  };
  // KeyUpdate messages (no reply requested), each sent as soon as the socket takes it, until the
  // tunnel ends or the deadline.
  Flood flood_key_updates(PeerClock::time_point deadline);

  struct Impl;

 private:
  explicit AgentLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// p99 of latencies (the nearest-rank value); 0 for none.
double p99(std::vector<double> ms);

// A light keep-alive tunnel that requests GET /ok one after another and times each.
class LatencyProbe {
 public:
  explicit LatencyProbe(const ProxyTarget& target);
  bool up() const { return link_ != nullptr; }
  const std::string& error() const { return error_; }
  // n requests; the latency of each in ms. A failed request ends the run with error() set.
  std::vector<double> run(std::size_t n);
  // Requests until stop is set (and at least min_n); a request still waiting at the limit counts
  // as the limit and ends the run.
  std::vector<double> run_until(const std::atomic<bool>& stop, std::size_t min_n, std::chrono::seconds limit);

 private:
  std::unique_ptr<AgentLink> link_;
  std::string error_;
};

}  // namespace qb::fault
