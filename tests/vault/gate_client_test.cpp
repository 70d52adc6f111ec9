// The vault client of an enrolment, through the test vault gate on loopback.
#include "vault/gate_client.h"

#include <gtest/gtest.h>

#include "core/runtime_async.h"
#include "crypto/codecs.h"
#include "support/test_gate.h"

namespace qb {
namespace {

namespace asio = boost::asio;

// Lower-case hex of the key bytes, the form build() takes for gate and replica keys.
std::string node_hex(const NodePublicKey& k) { return encode_hex(k.bytes); }

// Read as a hex number: the search test expects the token's vault_id to be 0x0100000000000abc.
constexpr std::string_view kVaultId = "0100000000000abc";
constexpr std::string_view kAgentId = "00112233445566778899aabbccddeeff";
constexpr std::string_view kL2 = "000102030405060708090a0b0c0d0e0f";

class GateClientTest : public ::testing::Test {
 protected:
  // The settings fields are positional: vault URL, gate key, replica URL, replica key, then the
  // three fixed ids. Leaving out the replica passes empty strings, which means no replica.
  ProxyResult<std::shared_ptr<GateClient>> build(std::string vault_url, std::string gate_pub,
                                                 std::string replica_url = {}, std::string replica_pub = {}) {
    GateClientSettings s{vault_url, gate_pub, replica_url, replica_pub, kVaultId, kAgentId, kL2};
    return build_gate_client(s, rt_.blocking(), test::test_gate_agent());
  }

  // One worker thread. A fresh gate_ is started for each test, so request logs never carry over.
  Runtime rt_{1};
  test::TestGate gate_;
};

// Takes the query by value so the coroutine frame owns it while the task runs.
asio::awaitable<ProxyResult<SearchResponse>> do_search(GateClient& c, std::string q) {
  auto task = c.search(std::move(q));
  co_return co_await std::move(task);
}
// Takes the URL by value for the same reason.
asio::awaitable<ProxyResult<std::vector<Entry>>> do_match(GateClient& c, std::string url) {
  auto task = c.match_url(std::move(url));
  co_return co_await std::move(task);
}

// Trailing slashes are trimmed and "/gate" appended. A replica is dropped when either its URL or
// its key is blank; both cases are tried.
TEST_F(GateClientTest, GateUrlDropsTrailingSlashes) {
  for (const char* u : {"https://v.example", "https://v.example/", "https://v.example///"}) {
    EXPECT_EQ(gate_url_from(u), "https://v.example/gate");
  }
  auto c = build("https://v.example//", node_hex(gate_.node_pub()), "https://r.example", "  ");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ((*c)->endpoints().gate_url, "https://v.example/gate");
  EXPECT_FALSE((*c)->endpoints().replica.has_value());  // a blank replica key means no replica
  auto r = build("https://v.example", node_hex(gate_.node_pub()), "", node_hex(gate_.node_pub()));
  EXPECT_FALSE((*r)->endpoints().replica.has_value());
}

// A blank gate key fails with QB-5002 wrapping QB-2004, and the text tells the user to enrol
// again. A replica key of 64 hex characters, far short of a node key's hex, also ends start-up
// with QB-5002.
TEST_F(GateClientTest, OldOrBadNodeKeysEndStartUp) {
  auto blank = build("https://v.example", " \n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(),
            "QB-5002: QB-2004: this config was enrolled before the enrolment blob carried the POP key: make a new "
            "client blob in the vault and enrol again");
  auto retired = build("https://v.example", node_hex(gate_.node_pub()), "https://r.example", std::string(64, 'a'));
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().code, "QB-5002");
}

TEST_F(GateClientTest, SearchSendsExactQueryAndDecodesTheReply) {
  // The gate's URL ends in "/gate". Removing those 5 characters gives a vault URL, and build()
  // adds the path back.
  auto c = build(gate_.url().substr(0, gate_.url().size() - 5), node_hex(gate_.node_pub()));
  ASSERT_TRUE(c);
  gate_.set_answer("search.query", test::answer_result(R"([{"entry_id":"e1","title":"api"}])"));
  // The blanks around "api" reach the gate unchanged, inside content with exact set to true.
  auto r = block_on(rt_, do_search(**c, " api "));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(std::holds_alternative<SearchResponse::List>(r->shape));
  EXPECT_EQ(std::get<SearchResponse::List>(r->shape).entries.at(0).entry_id, "e1");
  const auto seen = gate_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].action, "search.query");
  EXPECT_NE(seen[0].request_json.find(R"("content":{"exact":true,"q":" api "})"), std::string::npos)
      << seen[0].request_json;
  ASSERT_TRUE(seen[0].token.token.has_value()) << seen[0].token.error;
  EXPECT_EQ(seen[0].token.token->vault_id, 0x0100000000000abcu);

  // An empty object fits no search shape. The decoding error is QB-5031, not the transport code
  // QB-5050.
  gate_.set_answer("search.query", test::answer_result("{}"));
  auto bad = block_on(rt_, do_search(**c, "api"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "QB-5031: search shape: data did not match any variant of untagged enum SearchResponse");
}

TEST_F(GateClientTest, MatchUrlDecodesAListOfEntries) {
  auto c = build(gate_.url().substr(0, gate_.url().size() - 5), node_hex(gate_.node_pub()));
  ASSERT_TRUE(c);
  // An empty list decodes to no entries. A null result and a gate error both fail with QB-5050.
  gate_.set_answer("ext.match", test::answer_result("[]"));
  auto empty = block_on(rt_, do_match(**c, "https://api.example/v1"));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
  EXPECT_NE(gate_.seen().back().request_json.find(R"("content":{"url":"https://api.example/v1"})"), std::string::npos);

  gate_.set_answer("ext.match", test::answer_result("null"));
  auto none = block_on(rt_, do_match(**c, "https://api.example/v1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "QB-5050: match shape: invalid type: null, expected a sequence");

  gate_.set_answer("ext.match", test::answer_error("DENIED", "not for you"));
  auto denied = block_on(rt_, do_match(**c, "https://api.example/v1"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), "QB-5050: QB-2047: gate error DENIED: not for you");
}

}  // namespace
}  // namespace qb
