// The reference grammar and its resolution.
#include "proxy/inject/references.h"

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

TEST(Reference, FindsTheSchemeIgnoringAsciiCase) {
  EXPECT_EQ(find_vault_ref("quorbelt://"), 0u);
  // The result is the byte offset of the scheme's first letter; "Bearer " is 7 bytes long.
  EXPECT_EQ(find_vault_ref("Bearer QuorBelt://A/k"), 7u);
  EXPECT_EQ(find_vault_ref("xxQUORBELT://"), 2u);
  // A scheme needs both slashes after the colon.
  EXPECT_EQ(find_vault_ref("quorbelt:/A/k"), std::nullopt);
  EXPECT_EQ(find_vault_ref("quorbelt:"), std::nullopt);
  EXPECT_EQ(find_vault_ref(""), std::nullopt);
  // Candidates of either case before the real one, and one at the last possible position.
  EXPECT_EQ(find_vault_ref("qQ qQuorbelt:/ Quorbelt://"), 15u);
  // Two false starts on 'q' must not skip the real match that begins at offset 2.
  EXPECT_EQ(find_vault_ref("QqquorBELT://"), 2u);
  EXPECT_EQ(find_vault_ref("Q xquorbelt://"), 3u);
  // A long run of 'q' ending in a one-slash scheme still gives nothing.
  EXPECT_EQ(find_vault_ref("qqqqqqqquorbelt:/"), std::nullopt);
}

// A vault with the entries the grammar cases name, all bound to api.example.com.
class ReferenceFixture : public ::testing::Test {
 protected:
  // "Billing" and "@Billing" are separate titles, so the grammar cases can show that an empty
  // prefix before '@' stays part of the title. The field name "a/b" shows that everything after
  // the title's '/' is the field.
  void SetUp() override {
    const std::vector<std::string> urls{"https://api.example.com"};
    vault.add_entry(make_entry("Billing", urls, {make_field("api_key", "SECRET"), make_field("a/b", "AB")}));
    vault.add_entry(make_entry("@Billing", urls, {make_field("api_key", "AT")}));
    vault.add_entry(make_entry("A", urls, {make_field("k", "va")}));
    vault.add_entry(make_entry("B", urls, {make_field("k", "vb")}));
  }
  // Every substitution here targets api.example.com, the host all seeded entries bind.
  ProxyResult<SecretString> substitute(std::string text) {
    return run(substitute_text(vault, "api.example.com", std::move(text)));
  }
  std::string repeat_ref(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string("quorbelt://A/k");
    return s;
  }
  FakeVault vault;
};

TEST_F(ReferenceFixture, Grammar) {
  struct Case {
    std::string in;
    std::string out;
    std::vector<std::string> searches;
  };
  // "va " repeated sixteen times. With sixteen references the output is this minus its last space.
  // With seventeen, the seventeenth is kept as text and never searched.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "va ";
  // Field names match regardless of case (A/K gives va). A reference ends at a space, tab, CR, LF,
  // ',' or ';', and the ending character is kept. A prefix up to the last '@' is dropped only when
  // it is non-empty.
  const Case cases[] = {
      {"Bearer quorbelt://Billing/api_key", "Bearer SECRET", {"search:Billing"}},
      {"Bearer QUORBELT://Billing/api_key", "Bearer SECRET", {"search:Billing"}},
      {"quorbelt://ops@Billing/api_key", "SECRET", {"search:Billing"}},
      {"quorbelt://@Billing/api_key", "AT", {"search:@Billing"}},
      {"quorbelt://a@b@Billing/api_key", "SECRET", {"search:Billing"}},
      {"quorbelt://Billing/a/b", "AB", {"search:Billing"}},
      {"quorbelt://A/K", "va", {"search:A"}},
      {"x=quorbelt://A/k;y=quorbelt://B/k", "x=va;y=vb", {"search:A", "search:B"}},
      {"quorbelt://A/k tail", "va tail", {"search:A"}},
      {"quorbelt://A/k\ttail", "va\ttail", {"search:A"}},
      {"quorbelt://A/k\rtail", "va\rtail", {"search:A"}},
      {"quorbelt://A/k\ntail", "va\ntail", {"search:A"}},
      {"quorbelt://A/k,quorbelt://B/k", "va,vb", {"search:A", "search:B"}},
      {"quorbelt://A/k;", "va;", {"search:A"}},
      {"no reference", "no reference", {}},
      // Malformed: it and everything after it stay, later references included.
      {"quorbelt://Billing", "quorbelt://Billing", {}},
      {"quorbelt:///key", "quorbelt:///key", {}},
      {"quorbelt://Billing/", "quorbelt://Billing/", {}},
      {"quorbelt://ops@/key", "quorbelt://ops@/key", {}},
      {"quorbelt://", "quorbelt://", {}},
      {"quorbelt://A/k quorbelt://Billing quorbelt://B/k", "va quorbelt://Billing quorbelt://B/k", {"search:A"}},
      {repeat_ref(16), sixteen.substr(0, sixteen.size() - 1), std::vector<std::string>(16, "search:A")},
      {repeat_ref(17), sixteen + "quorbelt://A/k", std::vector<std::string>(16, "search:A")},
  };
  for (const Case& c : cases) {
    // Clearing the log makes each expected search list cover only this case.
    vault.clear_calls();
    auto r = substitute(c.in);
    // None of these inputs is an error here: a malformed reference is left in the text as it was.
    ASSERT_TRUE(r) << c.in << ": " << error_text(r);
    EXPECT_EQ(*r, c.out) << c.in;
    EXPECT_EQ(vault.calls(), c.searches) << c.in;
  }
}

TEST_F(ReferenceFixture, ResolvedValuesAreNotScannedAgain) {
  // The Loop field's value is itself a reference. It must come out literally, with only the one
  // search for Loop.
  vault.add_entry(make_entry("Loop", {"api.example.com"}, {make_field("k", "quorbelt://A/k")}));
  auto r = substitute("quorbelt://Loop/k");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "quorbelt://A/k");
  EXPECT_EQ(vault.search_calls(), 1u);
}

TEST_F(ReferenceFixture, Refusals) {
  // Canned search replies by title. A count of 0 and an empty wrapped reply both read as not
  // found. A count of 1 with no entry gives QB-5038, and a count of 3 gives QB-5033 with the
  // number in the text.
  SearchResponse::Count count3;
  count3.count = 3;
  SearchResponse::Count count1;
  count1.count = 1;
  vault.set_search_reply("C0", SearchResponse{SearchResponse::Count{}});
  vault.set_search_reply("C1", SearchResponse{count1});
  vault.set_search_reply("C3", SearchResponse{count3});
  vault.set_search_reply("W0", SearchResponse{SearchResponse::Wrapped{}});
  // Two entries with one title make a real two-way match, reported the same way as a counted one.
  vault.add_entry(make_entry("Twice", {"api.example.com"}, {make_field("k", "1")}));
  vault.add_entry(make_entry("Twice", {"api.example.com"}, {make_field("k", "2")}));
  // Neither of Other's URLs binds api.example.com, and Bare has no URLs at all, so both are
  // refused with QB-5037.
  vault.add_entry(make_entry("Other", {"https://other.com/", "*.example.org"}, {make_field("k", "x")}));
  vault.add_entry(make_entry("Hw", {"api.example.com"}, {make_field("k", "x", 3)}));
  Entry bare;
  bare.entry_id = "bare";
  bare.title = "Bare";
  vault.add_entry(bare);

  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"quorbelt://Nope/k", "QB-5032: 'Nope' not found"},
      {"quorbelt://C0/k", "QB-5032: 'C0' not found"},
      {"quorbelt://W0/k", "QB-5032: 'W0' not found"},
      {"quorbelt://C1/k",
       "QB-5038: the vault returned a count-only reply for 'C1' with no entry; cannot verify the destination binding "
       "or decrypt. Retry, and report this if it persists"},
      {"quorbelt://C3/k", "QB-5033: 'C3' matched 3 entries; use an exact title"},
      {"quorbelt://Twice/k", "QB-5033: 'Twice' matched 2 entries; use an exact title"},
      {"quorbelt://Other/k",
       "QB-5037: credential 'Other' is not bound to destination 'api.example.com'; refusing to inject"},
      {"quorbelt://Bare/k",
       "QB-5037: credential 'Bare' is not bound to destination 'api.example.com'; refusing to inject"},
      {"quorbelt://A/nope", "QB-5034: field 'nope' not found in entry"},
      {"quorbelt://Hw/k", "QB-5035: field 'k' is tier-3 (hardware key only)"},
      // The first failure ends the value: B is never looked up.
      {"quorbelt://Nope/k quorbelt://B/k", "QB-5032: 'Nope' not found"},
  };
  for (const Case& c : cases) {
    auto r = substitute(c.in);
    EXPECT_EQ(error_text(r), c.error) << c.in;
  }
  // The last search recorded is for Nope, so the later B reference in the final case was never
  // looked up.
  EXPECT_EQ(vault.calls().back(), "search:Nope");
}

TEST_F(ReferenceFixture, WrappedReplyAndFirstFieldIgnoringCase) {
  // Two fields differ only in case, and the first in field order wins. URL-match injection does
  // the opposite and keeps the later one.
  Entry e = make_entry("Dup", {"*.example.com"}, {make_field("API_KEY", "first"), make_field("api_key", "second")});
  SearchResponse::Wrapped w;
  w.entries.push_back(e);
  // The entry arrives inside a wrapped reply, not through an added entry.
  vault.set_search_reply("Dup", SearchResponse{w});
  auto r = substitute("quorbelt://Dup/Api_Key");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "first");
}

TEST_F(ReferenceFixture, VaultFailuresPassThrough) {
  // A search failure comes back with its own code and text.
  vault.fail_search(ProxyError{codes::QB_5050, "gate down"});
  EXPECT_EQ(error_text(substitute("quorbelt://A/k")), "QB-5050: gate down");
  // nullopt clears the search failure so the next lookup succeeds.
  vault.fail_search(std::nullopt);
  vault.add_entry(make_entry("Enc", {"api.example.com"}, {make_field("k", vault.seal("k", "v"), 2)}));
  // A decrypt failure on a tier-2 field is passed on unchanged.
  vault.fail_decrypt(ProxyError{codes::QB_5036, "decrypt k: boom"});
  EXPECT_EQ(error_text(substitute("quorbelt://Enc/k")), "QB-5036: decrypt k: boom");
}

}  // namespace
}  // namespace qb
