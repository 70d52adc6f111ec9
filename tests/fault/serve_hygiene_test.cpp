// The real binary on loopback, for what only a whole process shows: a standard error nobody reads
// never stops the workers, injected secrets do not linger in its memory once the requests are
// over, and many gate calls at once (the TSan stage runs this binary built with ThreadSanitizer).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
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

extern char** environ;

namespace qb {
namespace {

using fault::AgentJob;
using fault::Leave;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string random_hex(std::size_t bytes) { return encode_hex(test::random_bytes_vec(bytes)); }

std::string entry_result(const std::string& label, const std::string& value) {
  return fmt::format(R"([{{"entry_id":"e1","title":"api","data":{{"fields":[{{"label":"{}","value":"{}","tier":1}}],)"
                     R"("urls":["https://127.0.0.1"]}}}}])",
                     label, value);
}

// "serve" of an enrolled copy of the binary, its standard output in a file and its standard error
// on the descriptor given (a pipe the test may leave unread).
class Serve {
 public:
  Serve(const std::filesystem::path& exe, const std::filesystem::path& dir, std::map<std::string, std::string> env,
        int err_fd)
      : out_(dir / "serve.out") {
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string_view::npos && env.count(std::string(kv.substr(0, eq)))) continue;
      env_s.emplace_back(kv);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = exe.string(), arg = "serve", cwd = dir.string(), out = out_.string();
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(err_fd, 2);
      ::close_range(3, ~0U, 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }
  ~Serve() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait(seconds(10));
    }
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return std::filesystem::exists(out_) ? test::read_file(out_) : std::string(); }
  bool wait_for_banner(seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (out().find("Point your agent at:") != std::string::npos) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  // The exit status, or -1 when the limit passed first.
  int wait(seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class ServeHygiene : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_gate_ca(); }

  void SetUp() override {
    token_value_ = "tok" + random_hex(16);
    match_value_ = "key" + random_hex(16);
    gate_.set_answer("search.query", test::answer_result(entry_result("token", token_value_)));
    gate_.set_answer("ext.match", test::answer_result(entry_result("api_key", match_value_)));

    const auto enrolled = fault::enrol_copy(QB_BINARY, dir_.path(), gate_);
    ASSERT_EQ(enrolled.status, 0) << enrolled.output;
    exe_ = enrolled.exe;
  }

  std::map<std::string, std::string> env(std::uint16_t port, int workers) const {
    return {{"QUORBELT_PROXY_PORT", std::to_string(port)}, {"TOKIO_WORKER_THREADS", std::to_string(workers)}};
  }

  void aim(std::uint16_t port) {
    const std::string token = test::read_file(dir_ / "proxy-auth");
    target_.proxy_port = port;
    target_.proxy_authorization = "Basic " + encode_base64("quorbelt:" + token);
    target_.ca_pem = test::read_file(dir_ / "ca-cert.pem");
    target_.upstream_port = upstream_.port();
  }

  // serve with its standard error collected by the harness.
  std::unique_ptr<fault::Child> start_collected(int workers) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::uint16_t port = test::closed_loopback_port();
      auto child =
          std::make_unique<fault::Child>(exe_, std::vector<std::string>{"serve"}, dir_.path(), env(port, workers), "");
      if (child->wait_for_out("Point your agent at:", seconds(60))) {
        aim(port);
        return child;
      }
      ADD_FAILURE() << "serve did not start: " << child->err();
    }
    return nullptr;
  }

  test::TestGate gate_;
  fault::LoopbackUpstream upstream_;
  test::TempDir dir_;
  std::filesystem::path exe_;
  fault::ProxyTarget target_;
  std::string token_value_;
  std::string match_value_;
};

// ---- a standard error nobody reads ----------------------------------------------------------

constexpr std::string_view kRefused = "proxy: 407 \u2014 CONNECT rejected, bad or missing Proxy-Authorization\n";

// CONNECTs without credentials from a few threads, each waiting for its 407; how many got one.
// Bounded so that a proxy that stops answering fails the count, within the threads' join limit.
std::size_t flood_unauthenticated(std::uint16_t port, std::size_t n, seconds limit) {
  std::atomic<std::size_t> answered{0}, started{0};
  const auto until = Clock::now() + limit;
  std::vector<test::BoundedThread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (started.fetch_add(1) < n && Clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string head = "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n";
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
          char buf[256];
          ssize_t got;
          while (reply.find("\r\n\r\n") == std::string::npos && (got = ::recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, static_cast<std::size_t>(got));
        }
        ::close(fd);
        if (reply.rfind("HTTP/1.1 407 ", 0) == 0) answered.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join_or_abort(test::kTeardownLimit, "a flooding agent");
  return answered.load();
}

// Reads what the pipe holds until the text has come and then nothing more for a moment.
std::string drain(int fd, std::string_view until_text, seconds limit) {
  std::string got;
  char buf[65536];
  const auto until = Clock::now() + limit;
  bool seen = false;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, seen ? 300 : 100) <= 0) {
      if (seen) break;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    seen = seen || got.find(until_text) != std::string::npos;
  }
  return got;
}

TEST_F(ServeHygiene, BlockedStandardErrorCostsLinesNotAgents) {
  // A pipe of one page, filled with whole lines of the test's own (through a descriptor of its
  // own that does not block): every write of the proxy blocks until the test reads.
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(err[1], F_SETPIPE_SZ, 4096), 4096);
  const int filler_fd = ::open(fmt::format("/proc/self/fd/{}", err[1]).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler_fd, 0);
  const std::string filler_line = std::string(63, 'f') + "\n";
  auto fill = [&] {
    while (::write(filler_fd, filler_line.data(), filler_line.size()) == static_cast<ssize_t>(filler_line.size())) {
    }
  };
  fill();

  const std::uint16_t port = test::closed_loopback_port();
  Serve serve(exe_, dir_.path(), env(port, 2), err[1]);
  ::close(err[1]);
  err[1] = -1;
  // The banner is on standard output; nothing the start-up writes to standard error fits either,
  // so start-up must not write any (the opt-in file is owner-only).
  ASSERT_TRUE(serve.wait_for_banner(seconds(60))) << serve.out();
  aim(port);

  // More 407 lines than the queue and the pipe hold together; each CONNECT still gets its answer.
  constexpr std::size_t kFlood = 4000;
  EXPECT_EQ(flood_unauthenticated(port, kFlood, seconds(20)), kFlood);

  // Authenticated agents are served meanwhile: their CONNECT lines find no room either.
  std::vector<AgentJob> jobs(16, AgentJob{Leave::Complete, "/ok", {}, 3});
  for (const auto& r : fault::run_agents(target_, jobs, seconds(20))) {
    EXPECT_EQ(r.connect_status, 200) << r.error;
    EXPECT_EQ(r.statuses, (std::vector<int>{200, 200, 200})) << r.error;
  }

  // Read now: whole lines only, the kept ones and then the count of the dropped ones.
  const std::string got = drain(err[0], "while standard error was blocked\n", seconds(15));
  const std::regex report(R"(proxy: (\d+) log lines? dropped while standard error was blocked)");
  const std::string connect_line = fmt::format("CONNECT 127.0.0.1:{}", upstream_.port());
  std::size_t refused = 0, connects = 0, dropped = 0, reports = 0;
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end: " << got.substr(at, 200);
    const std::string line = got.substr(at, end - at + 1);
    at = end + 1;
    std::smatch m;
    const std::string bare = line.substr(0, line.size() - 1);
    if (line == filler_line) continue;
    if (line == kRefused) {
      ++refused;
    } else if (bare == connect_line) {
      ++connects;
    } else if (std::regex_match(bare, m, report)) {
      dropped += std::stoul(m[1].str());
      ++reports;
    } else {
      ADD_FAILURE() << "not a whole line of the proxy: " << line.substr(0, 200);
    }
  }
  EXPECT_GE(reports, 1u) << got.substr(0, 2000);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(refused + connects + dropped, kFlood + jobs.size()) << "every line written or counted";

  // Blocked again with lines queued: Ctrl-C still ends serve, within the bounded wait for them.
  fill();
  EXPECT_EQ(flood_unauthenticated(port, 20, seconds(20)), 20u);
  ::kill(serve.pid(), SIGINT);
  EXPECT_EQ(serve.wait(seconds(30)), 0);
  ::close(filler_fd);
  ::close(err[0]);
}

// ---- secrets in memory ----------------------------------------------------------------------

// The sanitizers' builds map terabytes of shadow memory, too much to read, and AddressSanitizer's
// allocator holds freed blocks back untouched: the count means something in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Occurrences of the text in every readable mapping of the process; the bytes around the first few
// go into where, printable ones as they are, to tell which buffer held them.
std::size_t copies_in_memory(pid_t pid, const std::string& text, std::string* where = nullptr) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  const int mem = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << "cannot read the process's memory";
  if (mem < 0) return 0;
  std::size_t count = 0;
  std::string line;
  std::vector<char> buf;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    // Region by region, overlapping by the text's length so that a copy across two reads counts.
    constexpr std::size_t kStep = 1 << 20;
    for (unsigned long at = lo; at < hi; at += kStep) {
      const std::size_t want = std::min<std::size_t>(kStep + text.size(), hi - at);
      buf.resize(want);
      const ssize_t n = ::pread(mem, buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) continue;
      const std::string_view view(buf.data(), static_cast<std::size_t>(n));
      for (std::size_t p = view.find(text); p != std::string_view::npos; p = view.find(text, p + 1))
        if (p < kStep) {
          if (where && count < 12) {
            const std::size_t from = p >= 80 ? p - 80 : 0;
            std::string around;
            for (char c : view.substr(from, 80 + text.size() + 80)) around += (c >= 0x20 && c < 0x7f) ? c : '.';
            *where += fmt::format("{:x}: {}\n", at + p, around);
          }
          ++count;
        }
    }
  }
  ::close(mem);
  return count;
}

TEST_F(ServeHygiene, InjectedSecretsDoNotLingerAfterTheRequests) {
  if (kSanitized) GTEST_SKIP() << "reads the whole memory of the plain build";
  auto serve = start_collected(2);
  ASSERT_TRUE(serve);

  // 6 headers of 16 references each: 96 values injected per request.
  std::string refs;
  for (int i = 0; i < 16; ++i) {
    if (i > 0) refs += ' ';
    refs += "quorbelt://api/token";
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (int h = 0; h < 6; ++h) headers.emplace_back(fmt::format("X-Ref-{}", h), refs);
  std::vector<AgentJob> jobs(4, AgentJob{Leave::Complete, "/ok", headers, 5});
  for (const auto& r : fault::run_agents(target_, jobs, seconds(120))) {
    ASSERT_EQ(r.statuses, (std::vector<int>{200, 200, 200, 200, 200})) << r.error << serve->err();
  }
  // The upstream got the values: they were in the proxy.
  const auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 20u);
  EXPECT_GE(gate_.request_count(), 20u * 96u);
  EXPECT_NE(seen.back().headers.at("x-ref-0").find(token_value_), std::string::npos);

  // Until the tunnels are gone and their tasks ended.
  const auto until = Clock::now() + seconds(15);
  while (fault::connections_on(serve->pid(), target_.proxy_port) > 0 && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(200));
  // Whole values: a heap block freed without a wipe keeps its text but for the first 16 bytes,
  // which the allocator takes for its own links. The proxy's buffers hold each value inside a
  // longer text (a head, a header of 16 of them), so one released unwiped shows whole copies here.
  std::string where;
  EXPECT_EQ(copies_in_memory(serve->pid(), token_value_, &where), 0u) << where;
  // A value freed unwiped on its own (a string of the vault reply, say) keeps all but its head.
  EXPECT_EQ(copies_in_memory(serve->pid(), token_value_.substr(16), &where), 0u) << where;
  EXPECT_EQ(serve->err().find(token_value_), std::string::npos);

  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait(seconds(30)), 0) << serve->err();
}

// ---- many gate calls at once ----------------------------------------------------------------

// 40 agents on 4 workers, each request matched by URL: the gate calls run side by side on the
// blocking pool with the one gate agent. Under ThreadSanitizer (TSAN_OPTIONS with halt_on_error,
// inherited) a race in the binary ends it with the sanitizer's report.
TEST_F(ServeHygiene, ConcurrentGateCallsThroughTheBinary) {
  auto serve = start_collected(4);
  ASSERT_TRUE(serve);
  std::vector<AgentJob> jobs(40, AgentJob{Leave::Complete, "/ok", {}, 2});
  for (const auto& r : fault::run_agents(target_, jobs, seconds(45))) {
    EXPECT_EQ(r.statuses, (std::vector<int>{200, 200})) << r.error;
  }
  std::size_t injected = 0;
  for (const auto& s : upstream_.seen())
    for (const auto& [name, value] : s.headers) injected += value.find(match_value_) != std::string::npos;
  EXPECT_EQ(injected, 80u);
  // Calls beyond the idle connections opened new ones, which resumed the agent's TLS session.
  EXPECT_GE(gate_.resumed_connections(), 1u);
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait(seconds(40)), 0) << serve->err();
  EXPECT_EQ(serve->err().find("ThreadSanitizer"), std::string::npos) << serve->err();
}

}  // namespace
}  // namespace qb
