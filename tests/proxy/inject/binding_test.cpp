// Which entries a destination binds, and the field tiers.
#include "proxy/inject/binding.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/inject/inject_test_support.h"
#include "support/fake_vault.h"

namespace qb {
namespace {

using test::error_text;
using test::FakeVault;
using test::make_entry;
using test::make_field;
using test::run;

// Checks three pieces of the binding code. The first pulls a lowercased host out of a URL. The
// second decides whether any of an entry's URL patterns binds a destination host. The third
// resolves a field's value according to its tier. url_host and entry_matches_host are plain
// functions, each fed a table of cases. resolve_field_value is a coroutine, driven to its end by
// run against a FakeVault whose call log shows that only tier 2 reaches the vault. Tier 3 and
// unknown tiers are refused with QB-5035.
TEST(Binding, UrlHost) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  // Whitespace, user information, port, path, query and fragment are all dropped, and the host is
  // lowercased. Only the text after the last '@' counts as the host. IPv6 brackets are removed,
  // and an unclosed bracket still yields its content. Without a scheme, the host runs up to the
  // first '/', '?' or '#'. An empty host gives nullopt.
  const Case cases[] = {
      {" https://User:pw@API.Example.COM:8443/p?q=1#frag ", "api.example.com"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"https://[::1", "::1"},
      {"[]", std::nullopt},
      {"https://:443/", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"example.com/path", "example.com"},
      {"https://a@b@Host.example/x", "host.example"},
      {"host?x=https://other.com/", "other.com"},  // the first "://" counts, wherever it is
      {"HOST#frag", "host"},
      {"https://user@/x", std::nullopt},
  };
  // Streaming the URL makes a failing case name its own input.
  for (const Case& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(Binding, EntryMatchesHost) {
  struct Case {
    const char* pattern;
    const char* host;
    bool bound;
  };
  // "*.example.com" and ".example.com" both bind the bare domain and any subdomain, but never
  // "badexample.com". One trailing dot on either side is ignored, while two are not. A pattern
  // that is a URL is first cut to its host, so its port is ignored but a different host does not
  // bind. A bracketed host matches its unbracketed form.
  const Case cases[] = {
      {"*.example.com", "example.com", true},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "badexample.com", false},
      {"*.example.com", "example.org", false},
      {".example.com", "example.com", true},
      {".example.com", "A.Example.Com", true},
      {".example.com", "badexample.com", false},
      {"*.", "example.com", false},
      {".", "example.com", false},
      {".", ".", false},
      {"*.", ".", false},
      {"example.com.", "example.com", true},
      {"example.com", "EXAMPLE.COM.", true},
      {"example.com..", "example.com", false},
      {"http://example.com", "example.com", true},
      {"https://api.example.com/v1", "example.com", false},
      {"https://example.com:8443/", "example.com", true},
      {"https://[2001:db8::1]:8443/", "[2001:DB8::1]", true},
      {"https://[2001:db8::1]:8443/", "2001:db8::1", true},
      {"*.example.com", "", false},
      {"*.example.com", "[]", false},
      {"https://:443/", "", false},
  };
  for (const Case& c : cases) {
    // Each entry carries exactly one URL pattern and no fields.
    const Entry e = make_entry("T", {c.pattern}, {});
    EXPECT_EQ(entry_matches_host(e, c.host), c.bound) << c.pattern << " vs " << c.host;
  }
}

TEST(Binding, LaterUrlCanBindAndEntriesWithoutUrlsBindNothing) {
  // URLs are tried in order, and unparseable ones are skipped instead of ending the search, so the
  // fourth pattern still binds.
  EXPECT_TRUE(entry_matches_host(make_entry("T", {"", "[]", "other.com", "*.example.com"}, {}), "x.example.com"));
  EXPECT_FALSE(entry_matches_host(make_entry("T", {}, {}), "example.com"));
  // A default Entry with only an id set must not bind.
  Entry no_data;
  no_data.entry_id = "x";
  EXPECT_FALSE(entry_matches_host(no_data, "example.com"));
}

TEST(Binding, FieldTiers) {
  FakeVault vault;
  struct Case {
    Field field;
    std::optional<std::string> value;
    std::string error;
  };
  // Expected values: a field made without a tier returns its text, and tier 2 returns the text
  // sealed by the vault. Tiers 3, 0 and 255 fail before any vault call.
  const Case cases[] = {
      {make_field("k", "plain"), "plain", ""},
      {make_field("k", vault.seal("k", "opened"), 2), "opened", ""},
      {make_field("k", "x", 3), std::nullopt, "QB-5035: field 'k' is tier-3 (hardware key only)"},
      {make_field("k", "x", 0), std::nullopt, "QB-5035: field 'k' has unsupported tier 0 \u2014 refuse to inject"},
      {make_field("k", "x", 255), std::nullopt, "QB-5035: field 'k' has unsupported tier 255 \u2014 refuse to inject"},
  };
  for (const Case& c : cases) {
    auto r = run(resolve_field_value(vault, c.field));
    if (c.value) {
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_EQ(*r, *c.value);
    } else {
      EXPECT_EQ(error_text(r), c.error);
    }
  }
  // Only tier 2 reaches the vault.
  EXPECT_EQ(vault.calls(), std::vector<std::string>{"decrypt:k"});
}

TEST(Binding, TierTwoFailureKeepsTheVaultError) {
  FakeVault vault;
  // The value is sealed under "key" while the field is named "Key", and the test expects the
  // decrypt to fail. The vault's own error is kept inside a QB-5036 detail that starts with
  // "decrypt" and the field name.
  auto r = run(resolve_field_value(vault, make_field("Key", vault.seal("key", "x"), 2)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, codes::QB_5036);
  // Only the prefix is fixed, because the rest of the detail is the vault error's own text.
  EXPECT_TRUE(r.error().detail.starts_with("decrypt Key: QuorbeltError { code: \"QB-0003\"")) << r.error().detail;
}

}  // namespace
}  // namespace qb
