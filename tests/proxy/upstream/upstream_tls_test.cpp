// The upstream's TLS through the tunnel (tunnel_harness.h): the roots it trusts and the host
// names it accepts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "proxy/tunnel_harness.h"
#include "support/echo_upstream.h"
#include "support/https_test_server.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace qb {
namespace {

namespace asio = boost::asio;
using test::curl;
using test::EchoUpstream;
using test::pki;
using test::ProxyOptions;
using test::StderrCapture;
using test::TempDir;
using test::TestProxy;

// The echo server's leaf chains to the shared test CA, but the proxy trusts only an unrelated CA,
// so the upstream check fails.
TEST(TunnelUpstreamTls, ServerNotSignedByATrustedRootGives502) {
  TempDir tmp;
  EchoUpstream echo(pki().leaf);
  ProxyOptions o;
  o.roots = std::vector<DerCert>{test::make_test_ca("some other CA").der};
  TestProxy proxy(o);
  StderrCapture err;
  auto r = curl(proxy, {"-D", "-", fmt::format("https://127.0.0.1:{}/echo", echo.port())});
  err.restore();
  // With -D - the headers go to stdout first, so the body must follow the blank line that ends
  // them.
  EXPECT_NE(r.out.find("\r\n\r\nQB-5070: upstream connection failed\n"), std::string::npos) << r.out;
  EXPECT_NE(err.text().find("certificate verify failed"), std::string::npos) << err.text();
  // The upstream saw no request: the failure came before anything was forwarded.
  EXPECT_TRUE(echo.requests().empty());
}

// The cases show four things. A common name alone is not enough. Partial-label wildcards are
// refused. A whole-label wildcard is accepted. Names compare without regard to case.
TEST(TunnelUpstreamTls, HostNamesComeFromDnsSubjectAltNamesWithWholeLabelWildcards) {
  struct Case {
    std::string common_name;
    std::string alt_names;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"foo.example.com", "", false},
      {"foo.example.com", "DNS:f*.example.com", false},
      {"foo.example.com", "DNS:*oo.example.com", false},
      {"x", "DNS:*.example.com", true},
      {"x", "DNS:FOO.example.com", true},
  };
  ProxyOptions o;
  // Every name resolves to loopback, so foo.example.com reaches the local echo server.
  o.upstream.lookup = [](const std::string&) -> ResolveResult {
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  };
  TestProxy proxy(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alt_names);
    // Each case gets its own upstream with a leaf from the shared CA, while the one proxy serves
    // every case.
    EchoUpstream echo(test::make_test_leaf(pki().ca, c.common_name, c.alt_names));
    auto r = curl(
        proxy, {"-o", "/dev/null", "-w", "%{http_code}", fmt::format("https://foo.example.com:{}/echo", echo.port())});
    EXPECT_EQ(r.out, c.accepted ? "200" : "502") << r.err;
    EXPECT_EQ(echo.requests().size(), c.accepted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qb
