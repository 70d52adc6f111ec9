// The whole system on loopback for tests with real agents: the test vault gate in this process, the
// echo upstream and the real binary as child processes, enrolled with "init" and running "serve".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"

namespace qb::e2e {

// A child process whose standard output and error go to files; stopped (SIGINT, then SIGKILL) on
// destruction. With own_group it leads its own process group and signals go to the whole group.
class Background {
 public:
  struct Options {
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::map<std::string, std::string> env_set;
    std::vector<std::string> env_unset;
    std::filesystem::path out, err;
    bool own_group = false;
  };
  Background(const std::filesystem::path& program, Options options);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits until standard output holds the text; false when the child ends first or time runs out.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30));
  bool running();
  // SIGINT, then SIGKILL after the grace period; the exit status (128 + signal when killed).
  int stop(std::chrono::seconds grace = std::chrono::seconds(10));
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool group_ = false;
  int status_ = -1;
  Options opts_;
};

// The entries the test gate serves, bound to 127.0.0.1 unless named otherwise.
inline constexpr const char* kRefSecret = "s3cret-value-42";        // "api" / "token"
inline constexpr const char* kMatchSecret = "matched-key-7f3a";     // URL match, "api_key"
inline constexpr const char* kUnboundSecret = "billing-secret-99";  // "billing", bound to billing.example.com

// The environment every agent child gets: no proxy, CA or library variables from the caller.
std::vector<std::string> agent_env_unset();

class SystemUnderTest {
 public:
  SystemUnderTest();
  ~SystemUnderTest();

  // Enrols the copy of the binary in dir/proxy with "init"; returns init's standard error on failure.
  std::string enrol();
  // Writes the private-network opt-in and starts "serve" on a free port; an error text on failure.
  std::string serve();

  test::TestGate& gate() { return *gate_; }
  const test::TempDir& dir() const { return dir_; }
  std::filesystem::path install_dir() const { return dir_ / "proxy"; }
  std::filesystem::path proxy_ca() const { return dir_ / "proxy-ca.pem"; }
  std::filesystem::path roots() const { return dir_ / "roots.pem"; }
  // "https://127.0.0.1:PORT"
  const std::string& upstream() const { return upstream_url_; }
  // "127.0.0.1:PORT" of the gate, the host the enrolment blob names.
  std::string gate_host() const;
  std::uint16_t proxy_port() const { return proxy_port_; }
  // "http://quorbelt:TOKEN@127.0.0.1:PORT"
  std::string proxy_url() const;
  // The upstream's own log of what reached it.
  std::string upstream_log() const { return upstream_->out(); }
  std::string serve_err() const { return serve_ ? serve_->err() : std::string(); }
  // Log lines leave serve's workers through a queue: a line comes a moment after the answer.
  bool serve_logged(std::string_view text) const {
    return test::eventually([&] { return serve_err().find(text) != std::string::npos; }, std::chrono::seconds(10));
  }
  // Enrolment blob and key, one per line, as a vault operator hands them out.
  std::string enrolment_text() const;

 private:
  test::TempDir dir_;
  std::unique_ptr<test::TestGate> gate_;
  std::unique_ptr<Background> upstream_;
  std::unique_ptr<Background> serve_;
  std::string upstream_url_;
  std::string enrolment_;
  std::uint16_t proxy_port_ = 0;
};

// SHA-256 (hex) of the upstream's /download?n=N body.
std::string download_sha256(std::size_t n);

}  // namespace qb::e2e
