// Real agents through the real binary, each configured the way its own users configure a proxy and a
// custom CA: curl, wget, Python requests (Debian's, run by /usr/bin/python3) and urllib, and Node.js
// with https-proxy-agent from the npm registry, and the JDK's own HttpClient. Each must see a header
// reference injected, a URL-match injection, a refusal that carries its code, and a large response
// streamed back intact. git, with its default settings, clones and pushes through the proxy to a git
// server of its own.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agents_env.h"
#include "support/echo_upstream.h"
#include "support/https_test_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qb::e2e {
namespace {

using nlohmann::json;

constexpr std::size_t kLarge = 5u << 20;
constexpr const char* kNodeAgentVersion = "7.0.6";

std::string header_value(const json& echo, std::string_view name, int* count = nullptr) {
  std::string value;
  int n = 0;
  for (const auto& h : echo["headers"]) {
    std::string got = h[0].get<std::string>();
    std::transform(got.begin(), got.end(), got.begin(), [](unsigned char c) { return std::tolower(c); });
    if (got == name) {
      if (n++ == 0) value = h[1].get<std::string>();
    }
  }
  if (count) *count = n;
  return value;
}

class Agents : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_ = std::make_unique<SystemUnderTest>();
    ASSERT_EQ(sys_->enrol(), "");
    before_serve();
    if (HasFatalFailure()) return;
    ASSERT_EQ(sys_->serve(), "");
  }
  // For upstreams of a test's own, whose CA the proxy must trust from the start.
  virtual void before_serve() {}

  test::ProcessResult run_agent(const std::filesystem::path& program, std::vector<std::string> args,
                                std::map<std::string, std::string> env) {
    test::ProcessOptions o;
    o.args = std::move(args);
    o.cwd = sys_->dir().path();
    o.env_unset = agent_env_unset();
    o.env_set = std::move(env);
    o.timeout = std::chrono::seconds(120);
    return test::run_process(program, o);
  }

  // The agent's report: {"header_ref": {"status", "body"}, "url_match": ..., "refused": ...,
  // "large": {"status", "bytes", "sha256"}}.
  void check(const json& r) {
    SCOPED_TRACE(r.dump().substr(0, 4000));

    ASSERT_EQ(r["header_ref"]["status"], 200);
    const json ref = json::parse(r["header_ref"]["body"].get<std::string>());
    EXPECT_EQ(ref["target"], "/ref");
    int auth_count = 0;
    EXPECT_EQ(header_value(ref, "authorization", &auth_count), std::string("Bearer ") + kRefSecret);
    EXPECT_EQ(auth_count, 1);
    EXPECT_EQ(header_value(ref, "proxy-authorization"), "");  // the agent's token stays with the proxy
    EXPECT_EQ(ref.dump().find("quorbelt://"), std::string::npos);

    ASSERT_EQ(r["url_match"]["status"], 200);
    const json match = json::parse(r["url_match"]["body"].get<std::string>());
    EXPECT_EQ(match["target"], "/match");
    EXPECT_EQ(header_value(match, "authorization"), std::string("Bearer ") + kMatchSecret);

    const std::string refused = r["refused"]["body"];
    EXPECT_GE(r["refused"]["status"].get<int>(), 400);
    EXPECT_NE(refused.find("QB-5037"), std::string::npos) << refused;
    EXPECT_NE(refused.find("'billing'"), std::string::npos) << refused;
    EXPECT_EQ(refused.find(kUnboundSecret), std::string::npos);
    EXPECT_EQ(sys_->upstream_log().find("/steal"), std::string::npos) << "a refused request reached the upstream";

    EXPECT_EQ(r["large"]["status"], 200);
    EXPECT_EQ(r["large"]["bytes"], kLarge);
    EXPECT_EQ(r["large"]["sha256"], download_sha256(kLarge));
  }

  std::unique_ptr<SystemUnderTest> sys_;
};

TEST_F(Agents, Curl) {
  const std::filesystem::path curl = "/usr/bin/curl";
  const std::string ca = sys_->proxy_ca().string();
  const std::string body = (sys_->dir() / "curl-body").string();
  // With --proxy on the command line, or with HTTPS_PROXY in the environment.
  auto fetch = [&](bool env, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-sS", "--cacert", ca, "-o", body, "-w", "%{http_code}"};
    if (!env) args.insert(args.end(), {"--proxy", sys_->proxy_url()});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(sys_->upstream() + path);
    std::map<std::string, std::string> vars;
    if (env) vars["HTTPS_PROXY"] = sys_->proxy_url();
    auto r = run_agent(curl, args, vars);
    EXPECT_EQ(r.status, 0) << r.err;
    return json{{"status", std::atoi(r.out.c_str())}, {"body", test::read_file(body)}};
  };
  json report;
  report["header_ref"] = fetch(false, "/ref", {"-H", "Authorization: Bearer quorbelt://api/token"});
  report["url_match"] = fetch(true, "/match");
  report["refused"] = fetch(false, "/steal", {"-H", "Authorization: Bearer quorbelt://billing/token"});
  const json large = fetch(true, "/download?n=" + std::to_string(kLarge));
  const std::string got = large["body"];
  report["large"] = {{"status", large["status"]}, {"bytes", got.size()}, {"sha256", test::sha256_hex(got)}};
  check(report);
}

// libcurl's "anyauth" (git's default too) sends its first CONNECT without credentials and sends them
// after the 407 on a new connection, because the 407 says the proxy closes this one.
TEST_F(Agents, CurlProxyAnyauth) {
  const std::string body = (sys_->dir() / "curl-body").string();
  auto r = run_agent(
      "/usr/bin/curl",
      {"-sS", "--proxy-anyauth", "--proxy", sys_->proxy_url(), "--cacert", sys_->proxy_ca().string(), "-o", body, "-w",
       "%{http_code}", "-H", "Authorization: Bearer quorbelt://api/token", sys_->upstream() + "/ref"},
      {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  EXPECT_EQ(header_value(json::parse(test::read_file(body)), "authorization"), std::string("Bearer ") + kRefSecret);
  EXPECT_TRUE(sys_->serve_logged("proxy: 407")) << "curl sent no CONNECT without credentials";
}

TEST_F(Agents, PythonRequests) {
  const std::filesystem::path python = "/usr/bin/python3";
  auto probe = run_agent(python, {"-c", "import requests"}, {});
  ASSERT_EQ(probe.status, 0) << "Debian's python3-requests is missing (scripts/setup installs it): " << probe.err;
  auto r = run_agent(python, {QB_E2E_SOURCE_DIR "/agents_python.py", sys_->upstream(), std::to_string(kLarge)},
                     {{"HTTPS_PROXY", sys_->proxy_url()}, {"REQUESTS_CA_BUNDLE", sys_->proxy_ca().string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  check(json::parse(r.out));
}

// urllib from the standard library: a ProxyHandler and an SSL context of its own.
TEST_F(Agents, PythonUrllib) {
  auto r = run_agent("/usr/bin/python3",
                     {QB_E2E_SOURCE_DIR "/agents_urllib.py", sys_->upstream(), std::to_string(kLarge),
                      sys_->proxy_url(), sys_->proxy_ca().string()},
                     {});
  ASSERT_EQ(r.status, 0) << r.err;
  check(json::parse(r.out));
}

// wget takes its proxy from https_proxy and keeps an error response's body only with
// --content-on-error.
TEST_F(Agents, Wget) {
  ASSERT_EQ(::access("/usr/bin/wget", X_OK), 0) << "wget is missing (Debian's wget package)";
  const std::string body = (sys_->dir() / "wget-body").string();
  auto fetch = [&](const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--no-config",
                                     "--no-hsts",
                                     "-nv",
                                     "-S",
                                     "--tries=1",
                                     "--timeout=60",
                                     "--ca-certificate",
                                     sys_->proxy_ca().string(),
                                     "--content-on-error",
                                     "-O",
                                     body};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(sys_->upstream() + path);
    auto r = run_agent("/usr/bin/wget", args, {{"https_proxy", sys_->proxy_url()}});
    // -S shows each response's status line on standard error; the last is the server's.
    static const std::regex status_line("HTTP/1\\.1 ([0-9]{3})");
    int status = 0;
    for (std::sregex_iterator m(r.err.begin(), r.err.end(), status_line), end; m != end; ++m) {
      status = std::stoi((*m)[1]);
    }
    EXPECT_EQ(r.status, status == 200 ? 0 : 8) << r.err;
    return json{{"status", status}, {"body", test::read_file(body)}};
  };
  json report;
  report["header_ref"] = fetch("/ref", {"--header", "Authorization: Bearer quorbelt://api/token"});
  report["url_match"] = fetch("/match");
  report["refused"] = fetch("/steal", {"--header", "Authorization: Bearer quorbelt://billing/token"});
  const json large = fetch("/download?n=" + std::to_string(kLarge));
  const std::string got = large["body"];
  report["large"] = {{"status", large["status"]}, {"bytes", got.size()}, {"sha256", test::sha256_hex(got)}};
  check(report);
}

// https-proxy-agent, pinned, in the build folder; an empty answer when it is there, else why not.
std::string install_node_agent(bool& unreachable) {
  const std::filesystem::path dir = QB_NODE_AGENT_DIR;
  const auto manifest = dir / "node_modules" / "https-proxy-agent" / "package.json";
  const std::string pinned = std::string("\"version\": \"") + kNodeAgentVersion + "\"";
  if (std::filesystem::exists(manifest) && test::read_file(manifest).find(pinned) != std::string::npos) return {};
  std::filesystem::create_directories(dir);
  test::ProcessOptions o;
  o.args = {"npm",
            "install",
            "--no-audit",
            "--no-fund",
            "--no-save",
            "--fetch-retries=1",
            "--fetch-timeout=30000",
            "--prefix",
            dir.string(),
            std::string("https-proxy-agent@") + kNodeAgentVersion};
  o.env_set["npm_config_update_notifier"] = "false";
  o.timeout = std::chrono::seconds(180);
  auto r = test::run_process("/usr/bin/env", o);
  if (r.status == 0 && std::filesystem::exists(manifest)) return {};
  static const std::regex offline("ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH");
  unreachable = std::regex_search(r.err, offline);
  return "npm install failed (" + std::to_string(r.status) + "): " + r.err;
}

TEST_F(Agents, NodeHttpsProxyAgent) {
  bool unreachable = false;
  const std::string failed = install_node_agent(unreachable);
  if (unreachable) GTEST_SKIP() << "the npm registry is unreachable; the Node.js agent was not tested. " << failed;
  ASSERT_EQ(failed, "");
  // By name: for an IP-literal target, https-proxy-agent sets no server name and Node then checks
  // the certificate against "localhost".
  std::string base = sys_->upstream();
  base.replace(base.find("127.0.0.1"), 9, "localhost");
  auto r = run_agent("/usr/bin/env", {"node", QB_E2E_SOURCE_DIR "/agents_node.js", base, std::to_string(kLarge)},
                     {{"HTTPS_PROXY", sys_->proxy_url()},
                      {"NODE_EXTRA_CA_CERTS", sys_->proxy_ca().string()},
                      {"NODE_PATH", std::string(QB_NODE_AGENT_DIR) + "/node_modules"}});
  ASSERT_EQ(r.status, 0) << r.err;
  check(json::parse(r.out));
}

// The JDK's java.net.http.HttpClient, run as a single source file by Debian's JDK 17, with the
// settings the README gives. The other runs show what those settings are there for: what a user
// sees without them, and the JDK's own handling of an Authorization header that the README warns of.
class JavaAgent : public Agents {
 protected:
  static constexpr const char* kTunnelBasic = "-Djdk.http.auth.tunneling.disabledSchemes=";

  json run_java(std::vector<std::string> args) {
    const std::filesystem::path java = "/usr/bin/java";
    if (::access(java.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "java is missing (Debian's openjdk-17-jdk-headless; scripts/setup installs it)";
      return json();
    }
    auto r = run_agent(java, std::move(args), {});
    EXPECT_EQ(r.status, 0) << r.err;
    try {
      return json::parse(r.out);
    } catch (const json::exception&) {
      ADD_FAILURE() << "not a report: " << r.out << r.err;
      return json();
    }
  }
  std::vector<std::string> agent_args(const std::string& ca, const char* mode, std::size_t large) const {
    return {QB_E2E_SOURCE_DIR "/Agent.java", sys_->upstream(), sys_->proxy_url(), ca, mode, std::to_string(large)};
  }
};

// Proxy credentials in a Proxy-Authorization header of the agent's own, CA from an SSLContext.
TEST_F(JavaAgent, HeaderCredentialsCarryEveryReference) {
  std::vector<std::string> args = {kTunnelBasic};
  const auto rest = agent_args(sys_->proxy_ca().string(), "header", kLarge);
  args.insert(args.end(), rest.begin(), rest.end());
  const json r = run_java(args);
  ASSERT_TRUE(r.is_object());
  check(r);
  SCOPED_TRACE(r.dump().substr(0, 4000));
  ASSERT_EQ(r["other_header_ref"]["status"], 200);
  EXPECT_EQ(header_value(json::parse(r["other_header_ref"]["body"].get<std::string>()), "x-api-key"), kRefSecret);
  EXPECT_EQ(r["refused_other"]["status"], 502);
  EXPECT_NE(r["refused_other"]["body"].get<std::string>().find("QB-5037"), std::string::npos);
}

// An Authenticator for the proxy, CA from a trust store made with keytool. The JDK then drops the
// request's own Authorization header (here: the reference, and the one that should be refused), so
// the URL match answers in its place; a reference in any other header is injected or refused.
TEST_F(JavaAgent, WithAnAuthenticatorOnlyOtherHeadersCarryReferences) {
  const auto store = sys_->dir() / "quorbelt.p12";
  test::ProcessOptions k;
  k.args = {"-importcert", "-noprompt",    "-alias",     "quorbelt", "-file", sys_->proxy_ca().string(),
            "-keystore",   store.string(), "-storepass", "changeit"};
  k.env_unset = agent_env_unset();
  auto imported = test::run_process("/usr/bin/keytool", k);
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;

  std::vector<std::string> args = {kTunnelBasic, "-Djavax.net.ssl.trustStore=" + store.string(),
                                   "-Djavax.net.ssl.trustStorePassword=changeit"};
  const auto rest = agent_args("-", "authenticator", kLarge);
  args.insert(args.end(), rest.begin(), rest.end());
  const json r = run_java(args);
  ASSERT_TRUE(r.is_object());
  SCOPED_TRACE(r.dump().substr(0, 4000));
  auto echo = [&](const char* name) {
    EXPECT_EQ(r[name]["status"], 200) << name;
    return r[name]["status"] == 200 ? json::parse(r[name]["body"].get<std::string>()) : json();
  };
  EXPECT_EQ(header_value(echo("other_header_ref"), "x-api-key"), kRefSecret);
  EXPECT_EQ(header_value(echo("url_match"), "authorization"), std::string("Bearer ") + kMatchSecret);
  for (const char* dropped : {"header_ref", "refused"}) {
    int count = 0;
    EXPECT_EQ(header_value(echo(dropped), "authorization", &count), std::string("Bearer ") + kMatchSecret) << dropped;
    EXPECT_EQ(count, 1) << dropped;
  }
  EXPECT_EQ(r["refused_other"]["status"], 502);
  EXPECT_NE(r["refused_other"]["body"].get<std::string>().find("QB-5037"), std::string::npos);
  EXPECT_EQ(r["large"]["sha256"], download_sha256(kLarge));
  EXPECT_EQ(sys_->upstream_log().find(kUnboundSecret), std::string::npos);
}

// Without the property the JDK will not send Basic credentials on a CONNECT, in either form: every
// request ends at the proxy's 407.
TEST_F(JavaAgent, WithoutTheTunnelPropertyEveryRequestStopsAt407) {
  for (const char* mode : {"header", "authenticator"}) {
    const json r = run_java(agent_args(sys_->proxy_ca().string(), mode, 1));
    ASSERT_TRUE(r.is_object()) << mode;
    for (const char* name : {"header_ref", "other_header_ref", "url_match", "refused", "refused_other"}) {
      EXPECT_EQ(r[name]["status"], 407) << mode << " " << name;
    }
  }
  EXPECT_EQ(sys_->upstream_log().find("GET "), std::string::npos) << "a request got past the proxy";
}

// git with its default settings (proxy "anyauth" among them) clones and pushes through the proxy,
// configured the way the README says: http.proxy, http.sslCAInfo, and a reference in
// http.extraHeader. The server runs `git http-backend` and answers 401 unless the secret arrived.
class GitAgent : public Agents {
 protected:
  void before_serve() override {
    const auto& d = sys_->dir();
    const test::TestCert ca = test::make_test_ca("quorbelt git tests");
    const test::TestCert leaf = test::make_test_leaf(ca);
    test::write_file(d / "git-cert.pem", leaf.cert_pem);
    test::write_file(d / "git-key.pem", leaf.key_pem);
    test::write_file(sys_->roots(), test::read_file(sys_->roots()) + ca.cert_pem);

    std::filesystem::create_directories(d / "git-root");
    std::filesystem::create_directories(d / "git-home");
    ASSERT_EQ(git({"init", "-q", "--bare", "-b", "main", bare().string()}).status, 0);
    ASSERT_EQ(git({"-C", bare().string(), "config", "http.receivepack", "true"}).status, 0);
    const auto seed = d / "seed";
    ASSERT_EQ(git({"init", "-q", "-b", "main", seed.string()}).status, 0);
    test::write_file(seed / "hello.txt", "hello from the server\n");
    ASSERT_EQ(git({"-C", seed.string(), "add", "hello.txt"}).status, 0);
    ASSERT_EQ(git({"-C", seed.string(), "commit", "-q", "-m", "seed"}).status, 0);
    ASSERT_EQ(git({"-C", seed.string(), "push", "-q", bare().string(), "main"}).status, 0);

    Background::Options o;
    o.args = {QB_E2E_SOURCE_DIR "/git_https_server.py", (d / "git-cert.pem").string(), (d / "git-key.pem").string(),
              (d / "git-root").string(), std::string("Bearer ") + kRefSecret};
    o.cwd = d.path();
    o.env_unset = agent_env_unset();
    o.out = d / "git-server.out";
    o.err = d / "git-server.err";
    server_ = std::make_unique<Background>("/usr/bin/python3", o);
    ASSERT_TRUE(server_->wait_for_output("\n")) << server_->err();
    const std::string banner = server_->out();
    ASSERT_EQ(banner.rfind("url ", 0), 0u) << banner;
    url_ = banner.substr(4, banner.find('\n') - 4) + "/repo.git";
  }
  void TearDown() override { server_.reset(); }

  std::filesystem::path bare() const { return sys_->dir() / "git-root" / "repo.git"; }

  // git with its own configuration in a private HOME only, and never a prompt.
  test::ProcessResult git(std::vector<std::string> args) {
    const auto home = sys_->dir() / "git-home";
    return run_agent("/usr/bin/git", std::move(args),
                     {{"HOME", home.string()},
                      {"XDG_CONFIG_HOME", home.string()},
                      {"GIT_CONFIG_NOSYSTEM", "1"},
                      {"GIT_TERMINAL_PROMPT", "0"},
                      {"GIT_AUTHOR_NAME", "agent"},
                      {"GIT_AUTHOR_EMAIL", "agent@localhost"},
                      {"GIT_COMMITTER_NAME", "agent"},
                      {"GIT_COMMITTER_EMAIL", "agent@localhost"}});
  }

  std::unique_ptr<Background> server_;
  std::string url_;
};

TEST_F(GitAgent, CloneAndPushWithDefaultSettings) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"http.proxy", sys_->proxy_url()},
           {"http.sslCAInfo", sys_->proxy_ca().string()},
           {"http.extraHeader", "Authorization: Bearer quorbelt://api/token"}}) {
    ASSERT_EQ(git({"config", "--global", name, value}).status, 0);
  }
  const auto work = sys_->dir() / "work";
  auto clone = git({"clone", "-q", url_, work.string()});
  ASSERT_EQ(clone.status, 0) << clone.err << server_->out() << sys_->serve_err();
  EXPECT_EQ(test::read_file(work / "hello.txt"), "hello from the server\n");

  test::write_file(work / "agent.txt", "pushed through the proxy\n");
  ASSERT_EQ(git({"-C", work.string(), "add", "agent.txt"}).status, 0);
  ASSERT_EQ(git({"-C", work.string(), "commit", "-q", "-m", "from the agent"}).status, 0);
  auto push = git({"-C", work.string(), "push", "-q", "origin", "main"});
  ASSERT_EQ(push.status, 0) << push.err << server_->out() << sys_->serve_err();
  auto log = git({"-C", bare().string(), "log", "--format=%s", "main"});
  EXPECT_EQ(log.out, "from the agent\nseed\n");

  const std::string seen = server_->out();
  EXPECT_NE(seen.find("POST /repo.git/git-upload-pack 200 auth=ok"), std::string::npos) << seen;
  EXPECT_NE(seen.find("POST /repo.git/git-receive-pack 200 auth=ok"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("auth=bad"), std::string::npos) << seen;
  EXPECT_TRUE(sys_->serve_logged("proxy: 407")) << "git sent no CONNECT without credentials";
  const std::string proxy_log = sys_->serve_err();
  EXPECT_EQ(proxy_log.find(kRefSecret), std::string::npos);
}

}  // namespace
}  // namespace qb::e2e
