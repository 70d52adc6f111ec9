// The data path of the real binary on one worker context: transfers of many MiB both ways at
// once, timed against the same transfer without the proxy; peers that flood post-handshake
// messages or offer only finite-field groups, beside a light keep-alive tunnel whose latency
// must stay within a small factor of what it was before.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/codecs.h"
#include "fault/harness.h"
#include "fault/peers.h"
#include "support/bounded_thread.h"
#include "support/enrol_blob.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"

namespace qb {
namespace {

using fault::AgentLink;
using fault::Child;
using fault::PeerUpstream;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFailedBody = "QB-5070: upstream connection failed\n";
constexpr std::uint64_t kMiB = 1024 * 1024;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// An enrolled installation next to a copy of the binary, allowed to reach loopback upstreams,
// serving on one worker context: every tunnel of a test shares it.
class DataPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_gate_ca(); }

  void SetUp() override {
    gate_ = std::make_unique<test::TestGate>();
    // No entry matches: requests go up unchanged.
    gate_->set_answer("ext.match", test::answer_result("[]"));
    const auto enrolled = fault::enrol_copy(QB_BINARY, dir_.path(), *gate_);
    ASSERT_EQ(enrolled.status, 0) << enrolled.output;
    exe_ = enrolled.exe;

    for (int attempt = 0; attempt < 3 && !serve_; ++attempt) {
      const std::uint16_t port = test::closed_loopback_port();
      serve_ = std::make_unique<Child>(exe_, std::vector<std::string>{"serve"}, dir_.path(),
                                       std::map<std::string, std::string>{{"QUORBELT_PROXY_PORT", std::to_string(port)},
                                                                          {"TOKIO_WORKER_THREADS", "1"}},
                                       "");
      if (serve_->wait_for_out("Point your agent at:", seconds(20))) {
        target_.proxy_port = port;
      } else {
        serve_.reset();  // the port was taken in between: try another
      }
    }
    ASSERT_TRUE(serve_);
    target_.proxy_authorization = "Basic " + encode_base64("quorbelt:" + test::read_file(dir_ / "proxy-auth"));
    target_.ca_pem = test::read_file(dir_ / "ca-cert.pem");
  }

  void TearDown() override {
    if (!serve_) return;
    serve_->signal(SIGINT);
    EXPECT_EQ(serve_->wait(seconds(30)), 0) << tail();
  }

  std::string tail() const {
    const std::string err = serve_ ? serve_->err() : "";
    return err.substr(err.size() - std::min<std::size_t>(err.size(), 3000));
  }

  fault::ProxyTarget to(const PeerUpstream& upstream) const {
    fault::ProxyTarget t = target_;
    t.upstream_port = upstream.port();
    return t;
  }

  test::TempDir dir_;
  std::unique_ptr<test::TestGate> gate_;
  std::filesystem::path exe_;
  std::unique_ptr<Child> serve_;
  fault::ProxyTarget target_;
};

// ---- key-exchange groups --------------------------------------------------------------------

using DataPathGroups = DataPath;

TEST_F(DataPathGroups, AgentsAndUpstreamsMeetOnEllipticCurveGroupsOnly) {
  PeerUpstream upstream;
  struct AgentCase {
    const char* groups;
    bool served;
  };
  std::size_t refused = 0;
  for (const AgentCase c : {AgentCase{"X25519", true}, AgentCase{"P-256", true}, AgentCase{"P-384", true},
                            AgentCase{"ffdhe2048", false}, AgentCase{"ffdhe8192", false}, AgentCase{"P-521", false}}) {
    SCOPED_TRACE(c.groups);
    auto opened = AgentLink::open(to(upstream), {c.groups}, Clock::now() + seconds(20));
    ASSERT_EQ(opened.connect_status, 200) << opened.error;
    if (!c.served) {
      EXPECT_FALSE(opened.link);
      EXPECT_EQ(opened.error.rfind("TLS: ", 0), 0u) << opened.error;
      ++refused;
      continue;
    }
    ASSERT_TRUE(opened.link) << opened.error << tail();
    const auto r = opened.link->exchange("GET", "/ok", 0, Clock::now() + seconds(20));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_TRUE(serve_->wait_for_err("QB-5071: MITM handshake: ", refused, seconds(5))) << tail();

  struct UpstreamCase {
    const char* groups;
    bool served;
  };
  for (const UpstreamCase c :
       {UpstreamCase{"X25519", true}, UpstreamCase{"P-384", true},  // P-384 after a retry
        UpstreamCase{"ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192", false}, UpstreamCase{"P-521", false}}) {
    SCOPED_TRACE(c.groups);
    PeerUpstream server({.groups = c.groups});
    auto opened = AgentLink::open(to(server), {}, Clock::now() + seconds(20));
    ASSERT_TRUE(opened.link) << opened.error << tail();
    const auto r = opened.link->exchange("GET", "/ok", 0, Clock::now() + seconds(20));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.served ? 200 : 502);
    EXPECT_EQ(r.body, c.served ? std::string("ok") : std::string(kFailedBody));
    // The server counts its failed handshake after its alert has left.
    const auto until = Clock::now() + seconds(5);
    while (!c.served && server.failed_handshakes() == 0 && Clock::now() < until)
      std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(server.failed_handshakes(), c.served ? 0u : 1u);
    if (!c.served) {
      EXPECT_TRUE(serve_->wait_for_err(fmt::format("QB-5070: upstream https://127.0.0.1:{}/ok: ", server.port()), 1,
                                       seconds(5)))
          << tail();
    }
  }
}

// ---- transfers both ways at once ------------------------------------------------------------

using DataPathLoad = DataPath;

// The proxy's time may be this many times the direct time, plus the constant.
constexpr double kTransferFactor = 10;
constexpr double kTransferSlackMs = 1000;

struct Transfer {
  std::string path;
  std::uint64_t body;      // request body
  std::uint64_t response;  // response body
};

// One exchange, checked byte for byte at both ends; its time in ms, or 0 when it failed.
double timed_transfer(const fault::ProxyTarget& t, const PeerUpstream& upstream, const Transfer& c) {
  const std::size_t seen_before = upstream.seen().size();
  const auto t0 = Clock::now();
  auto opened = AgentLink::open(t, {}, t0 + seconds(20));
  EXPECT_TRUE(opened.link) << opened.error;
  if (!opened.link) return 0;
  const auto r = opened.link->exchange("POST", c.path, c.body, t0 + seconds(20));
  // The answer can be complete before the body is: the transfer ends when the server has it all.
  while (upstream.seen().size() == seen_before && Clock::now() < t0 + seconds(20))
    std::this_thread::sleep_for(milliseconds(1));
  const double elapsed = ms_since(t0);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_size, c.response);
  EXPECT_EQ(r.body_sha256, fault::pattern_sha256(c.response));
  // The server saw the body whole and in order.
  const auto seen = upstream.seen();
  EXPECT_GT(seen.size(), seen_before) << "the server never finished reading the body";
  if (!r.error.empty() || seen.size() == seen_before) return 0;
  EXPECT_EQ(seen.back().target, c.path);
  EXPECT_TRUE(seen.back().body_complete) << "the server's read of the body failed after " << seen.back().body_size
                                         << " of " << c.body << " bytes";
  if (seen.back().body_complete) {
    EXPECT_EQ(seen.back().body_sha256, fault::pattern_sha256(c.body));
  }
  return elapsed;
}

TEST_F(DataPathLoad, LargeTransfersBothWaysAtOnceCompleteNearTheDirectTime) {
  PeerUpstream upstream;
  const Transfer cases[] = {
      // The whole answer before the server reads a byte of the body.
      {fmt::format("/early?n={}", 32 * kMiB), 32 * kMiB, 32 * kMiB},
      // Each piece of the body back as it arrives, far more than every socket and TLS buffer holds.
      {"/echo", 64 * kMiB, 64 * kMiB},
      // Likewise in blocks larger than the socket buffers: the server stops reading while it writes.
      {fmt::format("/echo?block={}", 32 * kMiB), 64 * kMiB, 64 * kMiB},
  };
  for (const Transfer& c : cases) {
    SCOPED_TRACE(c.path);
    fault::ProxyTarget direct = to(upstream);
    direct.proxy_port = 0;
    const double direct_ms = timed_transfer(direct, upstream, c);
    ASSERT_GT(direct_ms, 0) << "the transfer fails without the proxy";
    const double proxy_ms = timed_transfer(to(upstream), upstream, c);
    if (proxy_ms == 0) {
      ADD_FAILURE() << "through the proxy: " << tail();
      continue;
    }
    RecordProperty(c.path.substr(1) + " ms", fmt::format("direct {:.0f} proxy {:.0f}", direct_ms, proxy_ms));
    EXPECT_LE(proxy_ms, kTransferFactor * direct_ms + kTransferSlackMs)
        << "direct " << direct_ms << " ms, through the proxy " << proxy_ms << " ms";
  }
}

// ---- floods beside a light tunnel -----------------------------------------------------------

using DataPathFlood = DataPath;

// The light tunnel's p99 during an attack may be this many times its p99 before, or the floor.
constexpr double kLatencyFactor = 5;
constexpr double kLatencyFloorMs = 100;
constexpr auto kAttackWindow = seconds(3);

struct Neighbour {
  std::vector<double> before;
  std::vector<double> during;
  std::string error;
};

// Measures the light tunnel alone, then while attack runs (it gets the time its window ends).
template <typename Attack>
Neighbour beside(const fault::ProxyTarget& target, Attack attack) {
  Neighbour n;
  fault::LatencyProbe probe(target);
  if (!probe.up()) {
    n.error = "light tunnel: " + probe.error();
    return n;
  }
  probe.run(50);  // warm: the pooled upstream connection, the allocator
  n.before = probe.run(300);
  std::atomic<bool> stop{false};
  {
    test::BoundedThread measuring([&] { n.during = probe.run_until(stop, 20, seconds(15)); });
    attack(Clock::now() + kAttackWindow);
    stop = true;
  }
  n.error = probe.error();
  return n;
}

// The slowest few, for the failure message.
std::string slowest(std::vector<double> ms) {
  std::sort(ms.rbegin(), ms.rend());
  std::string out;
  for (std::size_t i = 0; i < ms.size() && i < 8; ++i) out += fmt::format(" {:.1f}", ms[i]);
  return out;
}

void expect_fast(const Neighbour& n, const std::string& label) {
  ASSERT_EQ(n.error, "");
  ASSERT_FALSE(n.before.empty());
  ASSERT_FALSE(n.during.empty());
  const double before = fault::p99(n.before);
  const double during = fault::p99(n.during);
  ::testing::Test::RecordProperty(label + "_light_p99_ms", fmt::format("before {:.2f} during {:.2f} ({} requests)",
                                                                       before, during, n.during.size()));
  EXPECT_LE(during, std::max(kLatencyFactor * before, kLatencyFloorMs))
      << "p99 before " << before << " ms, during " << during << " ms over " << n.during.size()
      << " requests; slowest before:" << slowest(n.before) << ", during:" << slowest(n.during);
}

TEST_F(DataPathFlood, AgentStreamingKeyUpdatesIsCutOffAndItsNeighbourStaysFast) {
  PeerUpstream upstream;
  const auto t = to(upstream);
  std::vector<AgentLink::Flood> floods;
  std::string failure;
  const Neighbour n = beside(t, [&](Clock::time_point until) {
    while (Clock::now() < until && failure.empty()) {
      auto opened = AgentLink::open(t, {}, Clock::now() + seconds(10));
      if (!opened.link) {
        failure = "attacker: " + opened.error;
        break;
      }
      floods.push_back(opened.link->flood_key_updates(Clock::now() + seconds(10)));
    }
  });
  ASSERT_EQ(failure, "") << tail();
  ASSERT_FALSE(floods.empty());
  for (const auto& f : floods) EXPECT_TRUE(f.cut) << f.sent << " KeyUpdates sent, not cut off: " << f.how;
  // Each attacker's tunnel ends with an error of its own.
  EXPECT_TRUE(serve_->wait_for_err("QB-5071: serve tunnel: ", floods.size(), seconds(5))) << tail();
  RecordProperty("attackers", fmt::format("{} tunnels, {} KeyUpdates in the first", floods.size(), floods[0].sent));
  expect_fast(n, "key_updates");
}

TEST_F(DataPathFlood, UpstreamStreamingPostHandshakeMessagesIsA502AndTheNeighbourStaysFast) {
  PeerUpstream upstream;
  const auto t = to(upstream);
  for (const char* path : {"/tickets", "/key-updates"}) {
    SCOPED_TRACE(path);
    std::vector<AgentLink::Response> answers;
    std::string failure;
    const Neighbour n = beside(t, [&](Clock::time_point until) {
      auto opened = AgentLink::open(t, {}, Clock::now() + seconds(10));
      if (!opened.link) {
        failure = "attacker: " + opened.error;
        return;
      }
      // Well before the 30 s response-head deadline.
      while (Clock::now() < until && failure.empty()) {
        answers.push_back(opened.link->exchange("GET", path, 0, Clock::now() + seconds(10)));
        if (!answers.back().error.empty()) break;
      }
    });
    ASSERT_EQ(failure, "") << tail();
    ASSERT_FALSE(answers.empty());
    for (const auto& a : answers) {
      ASSERT_EQ(a.error, "") << tail();
      EXPECT_EQ(a.status, 502);
      EXPECT_EQ(a.body, kFailedBody);
    }
    // Every flood ended because the proxy left, not at the server's own limit.
    std::size_t floods = 0;
    for (const auto& s : upstream.seen()) floods += s.target == "/tickets" || s.target == "/key-updates";
    const auto until = Clock::now() + seconds(5);
    while (upstream.floods_cut() < floods && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(upstream.floods_cut(), floods)
        << fault::fd_census(serve_->pid(), {upstream.port()}).pooled << " connections to the upstream still open";
    RecordProperty(std::string(path + 1) + "_floods",
                   fmt::format("{} requests, {} messages in all", answers.size(), upstream.flood_messages()));
    expect_fast(n, path + 1);
  }
}

TEST_F(DataPathFlood, FiniteFieldClientHellosAreRefusedAndTheNeighbourStaysFast) {
  PeerUpstream upstream;
  const auto t = to(upstream);
  constexpr int kAttackers = 4;
  std::vector<std::vector<std::string>> outcomes(kAttackers);
  std::vector<std::vector<double>> took(kAttackers);
  const Neighbour n = beside(t, [&](Clock::time_point until) {
    std::vector<test::BoundedThread> attackers;
    for (int i = 0; i < kAttackers; ++i) {
      attackers.emplace_back([&, i] {
        while (Clock::now() < until) {
          const auto t0 = Clock::now();
          auto opened = AgentLink::open(t, {"ffdhe8192"}, t0 + seconds(10));
          took[i].push_back(ms_since(t0));
          outcomes[i].push_back(opened.link ? "served" : opened.error);
        }
      });
    }
  });
  std::vector<double> refusals;
  for (int i = 0; i < kAttackers; ++i) {
    for (const auto& o : outcomes[i]) EXPECT_EQ(o.rfind("TLS: ", 0), 0u) << o;
    refusals.insert(refusals.end(), took[i].begin(), took[i].end());
  }
  ASSERT_FALSE(refusals.empty());
  RecordProperty("refused_handshakes", fmt::format("{}, p99 {:.2f} ms", refusals.size(), fault::p99(refusals)));
  expect_fast(n, "ffdhe");
}

}  // namespace
}  // namespace qb
