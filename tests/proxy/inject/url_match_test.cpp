// Injection by URL match: the shape chosen from the entry's fields and the headers it sets.
#include "proxy/inject/url_match.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/codecs.h"
#include "proxy/inject/inject_test_support.h"
#include "support/fake_vault.h"

namespace qb {
namespace {

using test::error_text;
using test::FakeVault;
using test::make_entry;
using test::make_field;
using test::run;

// Tests inject_by_url_match. It asks the vault for the entries matching an upstream URL and, from
// the single entry returned, picks one header shape from its field labels and writes it into the
// agent's headers. The fixture answers the match for kUrl with one entry bound to api.example.com,
// holding the fields under test. The cases cover the shape order (bearer, then API key, then
// basic), header values the code refuses or lets through, tier and decrypt order, and removal of
// the agent's own values. They also cover the secret flag on injected fields and refusals that
// leave the headers as sent.
struct UrlMatchCase {
  const char* name;
  std::vector<Field> fields;
  const char* header;  // nullptr: refused
  std::string value;   // the header value, or the error's display text
};

class UrlMatchFixture : public ::testing::Test {
 protected:
  static constexpr const char* kUrl = "https://api.example.com/v1/x";
  // Each call replaces the match reply for kUrl before running the injection.
  ProxyResult<void> inject(std::vector<Field> fields, std::vector<HeaderField>& headers) {
    vault.set_match_reply(kUrl, std::vector<Entry>{make_entry("M", {"api.example.com"}, std::move(fields))});
    return run(inject_by_url_match(vault, kUrl, headers));
  }
  FakeVault vault;
};

TEST_F(UrlMatchFixture, ShapeChoice) {
  const std::string basic = "Basic " + encode_base64(std::string_view("u:p"));
  // Labels match regardless of case. A bearer label beats x-api-key, and x-api-key or api-key
  // beats a username and password pair. Among labels of one shape the later field wins, as in t2
  // over t1 and 6 over 7. Basic needs both username and password. A tier-3 field in the chosen
  // shape refuses instead of falling back. A line feed or DEL is refused, while high bytes and tab
  // pass. Header names come out lowercase.
  const UrlMatchCase cases[] = {
      {"bearer order", {make_field("Token", "t"), make_field("API_KEY", "a")}, "authorization", "Bearer a"},
      {"bearer before api key", {make_field("x-api-key", "x"), make_field("secret", "s")}, "authorization", "Bearer s"},
      {"api key", {make_field("x-api-key", "x"), make_field("password", "p")}, "x-api-key", "x"},
      {"api-key",
       {make_field("API-Key", "y"), make_field("username", "u"), make_field("password", "p")},
       "x-api-key",
       "y"},
      {"basic", {make_field("username", "u"), make_field("Password", "p")}, "authorization", basic},
      {"later field wins", {make_field("token", "t1"), make_field("TOKEN", "t2")}, "authorization", "Bearer t2"},
      {"every bearer label", {make_field("access_token", "7"), make_field("bearer", "6")}, "authorization", "Bearer 6"},
      {"lone username",
       {make_field("username", "u")},
       nullptr,
       "QB-5052: no recognised field shape for URL-match injection"},
      {"no fields", {}, nullptr, "QB-5052: no recognised field shape for URL-match injection"},
      {"tier 3 bearer is not skipped",
       {make_field("key", "k", 3), make_field("x-api-key", "x")},
       nullptr,
       "QB-5035: field 'key' is tier-3 (hardware key only)"},
      {"line feed", {make_field("token", "a\nb")}, nullptr, "QB-5053: bad header value: failed to parse header value"},
      {"DEL", {make_field("x-api-key", "a\x7f")}, nullptr, "QB-5053: bad header value: failed to parse header value"},
      {"high bytes and tab pass", {make_field("x-api-key", "\xc3\xa9\tz")}, "x-api-key", "\xc3\xa9\tz"},
  };
  for (const UrlMatchCase& c : cases) {
    // Starting with Accept puts the injected header at index 1.
    std::vector<HeaderField> headers{{"Accept", "*/*"}};
    auto r = inject(c.fields, headers);
    if (c.header) {
      ASSERT_TRUE(r) << c.name << ": " << error_text(r);
      ASSERT_EQ(headers.size(), 2u) << c.name;
      EXPECT_EQ(headers[1].name, c.header) << c.name;
      EXPECT_EQ(headers[1].value, c.value) << c.name;
    } else {
      EXPECT_EQ(error_text(r), c.value) << c.name;
      // A refusal adds nothing.
      EXPECT_EQ(headers.size(), 1u) << c.name;
    }
  }
}

TEST_F(UrlMatchFixture, TierTwoFieldsAreDecryptedUserNameFirst) {
  std::vector<HeaderField> headers;
  // The username is decrypted before the password, whatever their field order, and the two values
  // are joined with ':' before encoding.
  auto r = inject({make_field("password", vault.seal("password", "pw"), 2),
                   make_field("username", vault.seal("username", "me"), 2)},
                  headers);
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].value, "Basic " + encode_base64(std::string_view("me:pw")));
  EXPECT_EQ(vault.calls(),
            (std::vector<std::string>{"match:" + std::string(kUrl), "decrypt:username", "decrypt:password"}));
}

TEST_F(UrlMatchFixture, ReplacesEveryValueTheAgentSent) {
  // Every agent value of the name is removed, whatever its case. The injected header ends up
  // first, ahead of Accept.
  std::vector<HeaderField> headers{{"Authorization", "Bearer mine"}, {"Accept", "*/*"}, {"AUTHORIZATION", "again"}};
  auto r = inject({make_field("token", "t")}, headers);
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "authorization");
  EXPECT_EQ(headers[0].value, "Bearer t");
  EXPECT_EQ(headers[1].name, "Accept");
}

TEST_F(UrlMatchFixture, InjectedFieldWipesItsValueWhenReleased) {
  std::vector<HeaderField> headers{{"Authorization", "Bearer mine"}, {"Accept", "*/*"}};
  auto r = inject({make_field("token", "t")}, headers);
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(headers.size(), 2u);
  // Only the injected field is flagged secret.
  EXPECT_TRUE(headers[0].secret);
  EXPECT_FALSE(headers[1].secret);

  // A short value moves by copy out of the inline buffer; the field left behind is wiped.
  HeaderField& source = headers[0];
  // The pointer keeps the source's inline bytes, whose first 8 are the length of "Bearer t", so
  // they can be checked once release has run.
  const char* left = source.value.data();
  const HeaderField moved = std::move(source);
  EXPECT_EQ(moved.value, "Bearer t");
  EXPECT_TRUE(moved.secret);
  source.release();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(left[i], 0) << i;
  // The flag is bookkeeping: equality is name and value.
  EXPECT_EQ(moved, (HeaderField{"authorization", "Bearer t"}));
}

TEST_F(UrlMatchFixture, MatchCountsAndBinding) {
  std::vector<HeaderField> headers{{"Authorization", "Bearer mine"}};
  // This copy proves at the end that neither the empty match nor any refusal touched the headers.
  const std::vector<HeaderField> sent = headers;

  // No reply is set for kUrl yet, so nothing matches and the call succeeds without change.
  auto none = run(inject_by_url_match(vault, kUrl, headers));
  EXPECT_TRUE(none) << error_text(none);

  const Entry e = make_entry("M", {"api.example.com"}, {make_field("token", "t")});
  vault.set_match_reply(kUrl, std::vector<Entry>{e, e});
  EXPECT_EQ(error_text(run(inject_by_url_match(vault, kUrl, headers))),
            "QB-5051: ambiguous match; use quorbelt:// to disambiguate");

  // The single entry binds only *.example.org, not the upstream host.
  vault.set_match_reply(kUrl, std::vector<Entry>{make_entry("M", {"*.example.org"}, {make_field("token", "t")})});
  EXPECT_EQ(error_text(run(inject_by_url_match(vault, kUrl, headers))),
            "QB-5054: matched entry does not list the upstream host in its urls \u2014 refusing to inject");

  vault.set_default_match_reply(std::vector<Entry>{e});
  // The default reply makes an entry available, but the URL has no host, which is a separate
  // QB-5054 refusal.
  EXPECT_EQ(error_text(run(inject_by_url_match(vault, "https:///x", headers))),
            "QB-5054: upstream URL has no host to bind to");

  // A failed match is returned with the vault's own code and text.
  vault.fail_match(ProxyError{codes::QB_5050, "match shape: x"});
  EXPECT_EQ(error_text(run(inject_by_url_match(vault, kUrl, headers))), "QB-5050: match shape: x");

  EXPECT_EQ(headers, sent);
}

}  // namespace
}  // namespace qb
