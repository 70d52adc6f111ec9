// The request service's decision for a request inside the tunnel: the Host check, then references
// or a URL match, and the refusals.
#include "proxy/inject/request_service.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "proxy/inject/inject_test_support.h"
#include "support/fake_vault.h"
#include "support/stderr_capture.h"

namespace qb {
namespace {

using test::error_text;
using test::FakeVault;
using test::make_entry;
using test::make_field;
using test::run;

// The service takes a target's host as the URI's host: user information is no part of it, and an
// authority-form target (a CONNECT inside the tunnel) is checked like an absolute one.
TEST(RequestServiceHost, TargetHostIsTheUrisHost) {
  struct Case {
    const char* method;
    const char* target;
    const char* upstream_url;  // nullptr: refused, with the host in the log line
    const char* logged_host = "";
  };
  const Case cases[] = {
      {"GET", "https://user@API.example.com:8443/x?q", "https://api.example.com/x?q"},
      {"GET", "https://a@b:pw@api.example.com/", "https://api.example.com/"},
      {"GET", "https://api.example.com@evil.com/x", nullptr, "evil.com"},
      {"GET", "https://user:pw@evil.com/x", nullptr, "evil.com"},
      {"CONNECT", "other.example:443", nullptr, "other.example"},
      {"CONNECT", "API.example.com:8443", "https://api.example.com/"},
      {"GET", "/x", "https://api.example.com/x"},  // no Host header and no authority: no check
  };
  // The service holds the vault through a shared pointer.
  auto vault = std::make_shared<FakeVault>();
  VaultRequestService service(vault);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    IncomingRequest req;
    req.method = c.method;
    req.target = c.target;
    // Every target in the table must parse before decide is called.
    auto parsed = parse_request_target(c.target);
    ASSERT_TRUE(parsed);
    req.parsed = *parsed;
    // Only stderr written during decide is captured, and it is restored before its text is read.
    test::StderrCapture log;
    ServiceDecision d = run(service.decide(req, "api.example.com"));
    log.restore();
    const std::string logged = log.text();

    if (c.upstream_url) {
      auto* f = std::get_if<ForwardRequest>(&d);
      // On failure, the answer's body shows what was decided instead.
      ASSERT_NE(f, nullptr) << std::get<ProxyResponse>(d).static_body;
      EXPECT_EQ(f->upstream_url, c.upstream_url);
      // A forwarded request writes nothing to the log.
      EXPECT_EQ(logged, "");
      continue;
    }
    auto* r = std::get_if<ProxyResponse>(&d);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 502u);
    // The agent's answer names no host; only the log line names both the request's host and the
    // tunnel's.
    EXPECT_EQ(r->static_body, "QB-5070: request Host does not match CONNECT target\n");
    EXPECT_EQ(logged,
              fmt::format("QB-5070: request Host {} does not match CONNECT target api.example.com\n", c.logged_host));
  }
}

// Entries bound to api.example.com: plain ones, Enc holding a tier-2 sealed value, and Nl whose
// value contains CR LF followed by a header line.
class InjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> urls{"https://api.example.com"};
    vault.add_entry(make_entry("Billing", urls, {make_field("api_key", "SECRET")}));
    vault.add_entry(make_entry("A", urls, {make_field("k", "va")}));
    vault.add_entry(make_entry("Enc", urls, {make_field("k", vault.seal("k", "opened"), 2)}));
    vault.add_entry(make_entry("Nl", urls, {make_field("k", "a\r\nX-Evil: 1")}));
  }
  // The decision as the agent and the log see it: forwarded, or the answer's status and text
  // (without the body's closing line feed) and the log line.
  struct Outcome {
    bool forward = false;
    unsigned status = 0;
    std::string error_text;
    std::string log_line;
  };
  Outcome prepare(RequestHead& head, std::string authority = "api.example.com") {
    const std::string path(std::string_view(head.path_and_query).substr(0, head.path_and_query.find('?')));
    std::string lookup = "https://" + authority + (path.empty() ? "/" : path);
    std::string log = lookup;
    Result<void, Refusal> r = run(inject_request(vault, std::move(authority), std::move(lookup), std::move(log), head));
    if (r) return Outcome{true, 0, "", ""};
    // refusal_response turns the Refusal into the agent's answer. The body must end in a line
    // feed, which is cut off before comparison.
    const ProxyResponse answer = refusal_response(r.error());
    EXPECT_TRUE(answer.static_body.ends_with('\n')) << answer.static_body;
    return Outcome{false, answer.status, answer.static_body.substr(0, answer.static_body.size() - 1),
                   r.error().log_line};
  }
  // Replaces the head's header list with the one given; the default path has no query.
  static RequestHead head(std::vector<HeaderField> headers, std::string path = "/v1/x") {
    RequestHead h;
    h.path_and_query = std::move(path);
    h.headers.fields() = std::move(headers);
    return h;
  }
  FakeVault vault;
};

TEST_F(InjectFixture, HostCheck) {
  struct Case {
    const char* name;
    std::vector<HeaderField> headers;
    std::optional<std::string> absolute;
    const char* authority;
    std::optional<std::string> refused_host;  // the host in the log line when refused
  };
  // The Host header is compared ignoring case and port; a mere prefix fails. With no Host header
  // and no absolute target there is nothing to check. Without a Host header the absolute target is
  // checked, and is logged with its case kept and its port dropped. A Host header wins over a
  // disagreeing target. Two Host headers are refused even when the first agrees, and the log shows
  // the first. An empty or portless-only Host is refused with an empty host logged. IPv6 hosts are
  // logged without brackets.
  const Case cases[] = {
      {"case and port ignored", {{"Host", "API.example.com:8443"}}, std::nullopt, "api.example.com", std::nullopt},
      {"other name", {{"Host", "evil.com"}}, std::nullopt, "api.example.com", "evil.com"},
      {"prefix only", {{"host", "api.example"}}, std::nullopt, "api.example.com", "api.example"},
      {"no host at all", {}, std::nullopt, "api.example.com", std::nullopt},
      {"absolute target", {}, "EVIL.com:443", "api.example.com", "EVIL.com"},
      {"absolute target agrees", {}, "api.example.com", "api.example.com:8443", std::nullopt},
      {"ipv6", {{"Host", "[::1]:8443"}}, std::nullopt, "[::1]:8443", std::nullopt},
      {"ipv6 other", {{"Host", "[::2]"}}, std::nullopt, "[::1]:8443", "::2"},
      {"Host wins over the target", {{"Host", "api.example.com"}}, "evil.com", "api.example.com", std::nullopt},
      {"two Host headers",
       {{"Host", "api.example.com"}, {"Host", "evil.com"}},
       std::nullopt,
       "api.example.com",
       "api.example.com"},
      {"empty Host", {{"Host", ""}}, std::nullopt, "api.example.com", ""},
      {"Host without a host part", {{"Host", ":443"}}, std::nullopt, "api.example.com", ""},
      {"Host not visible text",
       {{"Host", "api.example.com\xc3\xa9"}},
       std::nullopt,
       "api.example.com",
       "api.example.com\xc3\xa9"},
  };
  for (const Case& c : cases) {
    RequestHead h = head(c.headers);
    // target_authority is the authority of an absolute-form request target, or nullopt for a
    // path-only one.
    h.target_authority = c.absolute;
    vault.clear_calls();
    const Outcome out = prepare(h, c.authority);
    if (!c.refused_host) {
      EXPECT_TRUE(out.forward) << c.name << ": " << out.error_text;
      EXPECT_EQ(out.log_line, "") << c.name;
      continue;
    }
    EXPECT_FALSE(out.forward) << c.name;
    EXPECT_EQ(out.status, 502u) << c.name;
    EXPECT_EQ(out.error_text, "QB-5070: request Host does not match CONNECT target") << c.name;
    // The refused host goes through sanitize_for_log, while the authority appears exactly as
    // passed.
    EXPECT_EQ(out.log_line, "QB-5070: request Host " + sanitize_for_log(*c.refused_host) +
                                " does not match CONNECT target " + c.authority + "\n")
        << c.name;
    // The Host check comes before any vault lookup.
    EXPECT_TRUE(vault.calls().empty()) << c.name;
  }
}

TEST_F(InjectFixture, HeaderReferenceIsReplacedAndNoUrlMatchIsMade) {
  // Only the reference's value changes, and since a header held a reference, no URL match is made.
  RequestHead h = head({{"Host", "api.example.com"}, {"Authorization", "Bearer quorbelt://Billing/api_key"}});
  const Outcome out = prepare(h);
  ASSERT_TRUE(out.forward) << out.error_text;
  EXPECT_EQ(out.log_line, "");
  EXPECT_EQ(h.headers.fields(),
            (std::vector<HeaderField>{{"Host", "api.example.com"}, {"Authorization", "Bearer SECRET"}}));
  EXPECT_EQ(vault.calls(), std::vector<std::string>{"search:Billing"});
}

// Names are compared ignoring case. Once any value of a name is rewritten, every value of that
// name moves after the untouched headers in its original order, under the first-seen spelling. A
// value that is not text is dropped, even when it holds a reference.
TEST_F(InjectFixture, MultiValueHeaderIsRewrittenInOrderWithoutItsNonTextValues) {
  RequestHead h = head({{"X-K", "one"},
                        {"Accept", "*/*"},
                        {"x-k", "quorbelt://A/k"},
                        {"X-K", "bin\xff quorbelt://A/k"},
                        {"X-K", "three"}});
  const Outcome out = prepare(h);
  ASSERT_TRUE(out.forward) << out.error_text;
  EXPECT_EQ(h.headers.fields(),
            (std::vector<HeaderField>{{"Accept", "*/*"}, {"X-K", "one"}, {"X-K", "va"}, {"X-K", "three"}}));
}

// Keep and Other stay first. The X-A group follows because X-A was seen first, with "x-a" renamed
// to "X-A". The x-b group keeps its first-seen spelling "x-b".
TEST_F(InjectFixture, RewrittenNamesFollowTheOthersInFirstSeenOrder) {
  RequestHead h = head({{"X-A", "quorbelt://A/k"},
                        {"Keep", "1"},
                        {"x-b", "quorbelt://A/k"},
                        {"x-a", "plain"},
                        {"Other", "2"},
                        {"X-B", "quorbelt://A/k"}});
  const Outcome out = prepare(h);
  ASSERT_TRUE(out.forward) << out.error_text;
  EXPECT_EQ(h.headers.fields(),
            (std::vector<HeaderField>{
                {"Keep", "1"}, {"Other", "2"}, {"X-A", "va"}, {"X-A", "plain"}, {"x-b", "va"}, {"x-b", "va"}}));
}

// Headers are resolved in their order. The tier-2 decrypt for Enc follows its search before the
// next header is touched, and the two references in X-A are searched left to right.
TEST_F(InjectFixture, CallOrderAcrossHeadersAndTiers) {
  RequestHead h = head({{"X-B", "quorbelt://Enc/k"}, {"X-A", "quorbelt://A/k, quorbelt://Billing/api_key"}});
  const Outcome out = prepare(h);
  ASSERT_TRUE(out.forward) << out.error_text;
  EXPECT_EQ(vault.calls(), (std::vector<std::string>{"search:Enc", "decrypt:k", "search:A", "search:Billing"}));
  EXPECT_EQ(h.headers.fields(), (std::vector<HeaderField>{{"X-B", "opened"}, {"X-A", "va, SECRET"}}));
}

TEST_F(InjectFixture, Refusals) {
  // Any reference still present after substitution refuses the request, wherever it sits.
  const std::string leftover =
      "QB-5030: an unresolvable quorbelt:// reference remained; refusing to forward it upstream";
  struct Case {
    const char* name;
    std::vector<HeaderField> headers;
    std::string path;
    std::string error;
    std::vector<std::string> calls;
  };
  // The path and query are never substituted, only checked. In the first case Billing is still
  // searched before the query's reference refuses the request. A reference inside a non-text value
  // is never searched but still counts as left over. The Nl value's line break is refused as an
  // invalid header.
  const Case cases[] = {
      {"query reference after header references",
       {{"Authorization", "Bearer quorbelt://Billing/api_key"}},
       "/v1/x?key=quorbelt://A/k",
       leftover,
       {"search:Billing"}},
      {"query reference alone", {}, "/v1/x?key=QUORBELT://A/k", leftover, {}},
      {"path reference", {}, "/quorbelt://A/k", leftover, {}},
      {"malformed reference", {{"X-K", "quorbelt://Billing"}}, "/", leftover, {}},
      {"seventeen references", {{"X-K", ""}}, "/", leftover, std::vector<std::string>(16, "search:A")},
      {"reference only in a non-text value", {{"X-K", "\x80quorbelt://A/k"}}, "/", leftover, {}},
      {"injected line break",
       {{"X-K", "quorbelt://Nl/k"}},
       "/",
       "QB-5036: injected value not a valid header: failed to parse header value",
       {"search:Nl"}},
      {"unknown title", {{"X-K", "quorbelt://Nope/k"}}, "/", "QB-5032: 'Nope' not found", {"search:Nope"}},
  };
  // The loop takes each case by value so the seventeen-reference case can extend its own header
  // copy.
  for (Case c : cases) {
    if (std::string_view(c.name) == "seventeen references") {
      // Seventeen references: the first sixteen are searched and resolved, and the seventeenth is
      // left over, which triggers QB-5030.
      for (int i = 0; i < 17; ++i) c.headers[0].value += "quorbelt://A/k ";
    }
    RequestHead h = head(c.headers, c.path);
    vault.clear_calls();
    const Outcome out = prepare(h);
    EXPECT_FALSE(out.forward) << c.name;
    EXPECT_EQ(out.status, 502u) << c.name;
    EXPECT_EQ(out.error_text, c.error) << c.name;
    const std::string path(std::string_view(c.path).substr(0, c.path.find('?')));
    // The log line is the error text, ": injection failed for ", and the lookup URL without its
    // query, ending in a line feed.
    EXPECT_EQ(out.log_line, c.error + ": injection failed for https://api.example.com" + path + "\n") << c.name;
    EXPECT_EQ(vault.calls(), c.calls) << c.name;
  }
}

TEST_F(InjectFixture, NonTextValueIsDroppedWhenATextValueOfItsNameIsReplaced) {
  // Unlike the refusal case with only this non-text value, a text value of the same name is
  // replaced here, so the non-text one is dropped and no reference remains.
  RequestHead h = head({{"X-K", "\x80quorbelt://A/k"}, {"X-K", "quorbelt://A/k"}});
  const Outcome out = prepare(h);
  ASSERT_TRUE(out.forward) << out.error_text;
  EXPECT_EQ(h.headers.fields(), (std::vector<HeaderField>{{"X-K", "va"}}));
}

TEST_F(InjectFixture, WithoutReferencesTheUrlWithoutQueryIsMatched) {
  // No value holds a reference and no match reply is set for this URL, so the headers are
  // forwarded as they were. The lookup drops the query.
  RequestHead h = head({{"Accept", "*/*"}}, "/v1/x?page=2");
  Outcome out = prepare(h);
  ASSERT_TRUE(out.forward) << out.error_text;
  EXPECT_EQ(h.headers.fields(), (std::vector<HeaderField>{{"Accept", "*/*"}}));
  EXPECT_EQ(vault.calls(), std::vector<std::string>{"match:https://api.example.com/v1/x"});

  vault.set_match_reply("https://api.example.com:8443/",
                        std::vector<Entry>{make_entry("M", {"api.example.com"}, {make_field("x-api-key", "k")})});
  // An empty path becomes "/", and the authority's port stays in the lookup URL.
  RequestHead root = head({}, "");
  out = prepare(root, "api.example.com:8443");
  ASSERT_TRUE(out.forward) << out.error_text;
  EXPECT_EQ(root.headers.fields(), (std::vector<HeaderField>{{"x-api-key", "k"}}));
}

TEST_F(InjectFixture, UrlMatchRefusalIsLogged) {
  const Entry e = make_entry("M", {"api.example.com"}, {make_field("token", "t")});
  // Two matched entries make the URL match ambiguous, and that refusal is logged with the lookup
  // URL like any other.
  vault.set_default_match_reply(std::vector<Entry>{e, e});
  RequestHead h = head({});
  const Outcome out = prepare(h);
  EXPECT_FALSE(out.forward);
  EXPECT_EQ(out.error_text, "QB-5051: ambiguous match; use quorbelt:// to disambiguate");
  EXPECT_EQ(out.log_line,
            "QB-5051: ambiguous match; use quorbelt:// to disambiguate: injection failed for "
            "https://api.example.com/v1/x\n");
}

}  // namespace
}  // namespace qb
