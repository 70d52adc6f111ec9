// The real binary, copied into a fresh private directory (its files live next to it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/enrol_blob.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qb {
namespace {

using test::ProcessOptions;
using test::run_process;

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "quorbelt-proxy";
    std::filesystem::copy_file(QB_BINARY, exe_);
    ::chmod(exe_.c_str(), 0755);
  }
  test::ProcessResult run(std::vector<std::string> args, ProcessOptions opts = {}) {
    opts.args = std::move(args);
    opts.cwd = dir_.path();
    if (opts.stdin_data.empty()) opts.stdin_data = "\n";
    return run_process(exe_, opts);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    return names;
  }

  test::TempDir dir_;
  std::filesystem::path exe_;
};

TEST_F(Binary, VersionWordsPrintTheVersionAndCryptoLines) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"version"}, {"--version"}, {"-V"}, {"version", "x", "y"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("quorbelt-proxy 1.7.3\ncrypto: OpenSSL 3.", 0), 0u) << r.out;
    const bool known = r.out.ends_with(", NOT the validated FIPS module\n") || r.out.ends_with(", FIPS mode on\n");
    EXPECT_TRUE(known) << r.out;
  }
}

TEST_F(Binary, UsageForAMissingOrUnknownWord) {
  const std::string usage = "quorbelt-proxy 1.7.3\nusage: quorbelt-proxy <init|serve|ca|version>\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, usage},
      {{""}, usage},
      {{"VERSION"}, usage + "unknown command: VERSION\n"},
      {{"serve "}, usage + "unknown command: serve \n"},
      {{"bad\x1b[31mword"}, usage + "unknown command: bad\x1b[31mword\n"},  // echoed as given
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Binary, VersionTouchesNothingEvenInAWorldWritableDirectory) {
  ::chmod(dir_.path().c_str(), 0777);
  auto r = run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(entries(), std::vector<std::string>{"quorbelt-proxy"});
  ::chmod(dir_.path().c_str(), 0700);
}

TEST_F(Binary, CommandsRefuseAGroupWritableDirectoryWithOneLine) {
  ::chmod(dir_.path().c_str(), 0770);
  for (const char* word : {"serve", "init", "ca"}) {
    auto r = run({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "QB-5009: " + dir_.path().string() +
                         " is group/other-writable (mode 770) \u2014 refuse to load secrets from a plantable install "
                         "dir. Fix: chmod go-w " +
                         dir_.path().string() + "\n")
        << word;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"quorbelt-proxy"});
  ::chmod(dir_.path().c_str(), 0700);
}

TEST_F(Binary, CaCreatesThePairOnceAndPrintsTheCertificate) {
  auto first = run({"ca"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string cert = test::read_file(dir_ / "ca-cert.pem");
  EXPECT_EQ(first.out, cert);  // nothing added before or after
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_TRUE(cert.ends_with("-----END CERTIFICATE-----\n"));
  EXPECT_EQ(cert.find('\r'), std::string::npos);
  EXPECT_EQ(test::file_mode(dir_ / "ca-cert.pem"), 0600u);
  EXPECT_EQ(test::file_mode(dir_ / "ca-key.pem"), 0600u);
  const std::string key = test::read_file(dir_ / "ca-key.pem");

  auto second = run({"ca"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(test::read_file(dir_ / "ca-key.pem"), key);

  // Either file missing makes a new pair.
  std::filesystem::remove(dir_ / "ca-key.pem");
  auto third = run({"ca"});
  EXPECT_EQ(third.status, 0);
  EXPECT_NE(third.out, first.out);
  EXPECT_NE(test::read_file(dir_ / "ca-key.pem"), key);
}

TEST_F(Binary, CaTakesTheFirstCertificateWhateverFollowsIt) {
  ASSERT_EQ(run({"ca"}).status, 0);
  const std::string text = test::read_file(dir_ / "ca-cert.pem") +
                           "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
                           "AAAA\n-----END RSA PRIVATE KEY-----\n";
  test::write_file(dir_ / "ca-cert.pem", text);
  auto r = run({"ca"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, text);
  EXPECT_EQ(test::read_file(dir_ / "ca-cert.pem"), text);
}

TEST_F(Binary, CaRefusesACertificateOthersCanRead) {
  ASSERT_EQ(run({"ca"}).status, 0);
  ::chmod((dir_ / "ca-cert.pem").c_str(), 0644);
  auto r = run({"ca"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string p = (dir_ / "ca-cert.pem").string();
  EXPECT_EQ(r.err, "QB-5009: " + p +
                       " is group/other-accessible (mode 644); it holds secret key material. Fix: chmod 600 " + p +
                       "\n");
}

TEST_F(Binary, ServeWithoutAConfigurationPrintsOneLine) {
  auto r = run({"serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "QB-5001: " + (dir_ / "quorbelt.conf").string() + " not found. Run: quorbelt-proxy init\n");
}

// A loopback socket listening on an ephemeral port, so that serve's bind to it fails where the bind
// itself is attempted; -1 when the family is not available.
class HeldPort {
 public:
  explicit HeldPort(int family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return fd_ < 0 ? -1 : port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port with a leading "+" goes the resolver's way, and a bracketed IPv6 literal with a numeric zone
// is a socket-address literal: both reach the bind of the address they name, which is taken here.
TEST_F(Binary, ServeBindsAPlusPortAndAZonedIpv6Literal) {
  const auto e = test::seal_enrolment(test::blob_json(test::sample_fields("pop.example.com")));
  ProcessOptions enrol;
  enrol.stdin_data = e.blob + "\n" + e.key + "\n";
  enrol.env_set["QUORBELT_PROXY_CONFIRM_VAULT"] = "pop.example.com";
  auto init = run({"init"}, enrol);
  ASSERT_EQ(init.status, 0) << init.err;

  HeldPort v4(AF_INET);
  ASSERT_GT(v4.port(), 0);
  ProcessOptions opts;
  opts.env_set["QUORBELT_PROXY_PORT"] = "+" + std::to_string(v4.port());
  opts.env_unset.push_back("QUORBELT_PROXY_LISTEN");
  auto r = run({"serve"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "QB-5010: bind 127.0.0.1:+" + std::to_string(v4.port()) + ": Address already in use (os error 98)\n");

  HeldPort v6(AF_INET6);
  if (v6.port() < 0) GTEST_SKIP() << "no IPv6 loopback";
  test::write_file(dir_ / "proxy-allow-private", "", 0600);  // a bracketed host is not loopback by name
  opts.env_set["QUORBELT_PROXY_LISTEN"] = "[::1%1]";
  opts.env_set["QUORBELT_PROXY_PORT"] = std::to_string(v6.port());
  opts.env_unset.clear();
  r = run({"serve"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("QB-5010: bind [::1%1]:" + std::to_string(v6.port()) +
                              ": Address already in use (os error 98)\n"))
      << r.err;
}

TEST_F(Binary, ClosedStdoutDoesNotKillVersion) {
  ProcessOptions opts;
  opts.close_stdout = true;
  auto r = run({"version"}, opts);
  EXPECT_EQ(r.status, 0);
}

TEST_F(Binary, BadWorkerCountIsRefusedWithOneLine) {
  ProcessOptions opts;
  opts.env_set["TOKIO_WORKER_THREADS"] = "zero";
  auto r = run({"version"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed building the Runtime: TOKIO_WORKER_THREADS must be a positive integer, got \"zero\"\n");
}

TEST_F(Binary, NoWorkerThreadIsRefusedWithOneLine) {
  // The child may start no thread; as root it runs as another user, who must reach the binary.
  ::chmod(dir_.path().c_str(), 0755);
  ProcessOptions opts;
  opts.no_new_threads = true;
  opts.env_set["TOKIO_WORKER_THREADS"] = "2";
  // LeakSanitizer's exit check needs a thread of its own, which this child cannot start.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    opts.env_set["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
  } else {
    opts.env_set["ASAN_OPTIONS"] = "detect_leaks=0";
  }
  auto r = run({"version"}, opts);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Failed building the Runtime: Resource temporarily unavailable (os error ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(r.err.ends_with(")\n")) << r.err;
}

}  // namespace
}  // namespace qb
