// A gzip reply cut inside its stream: libcurl alone would hand the shorter body on as whole.
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/codecs.h"
#include "support/gzip.h"
#include "support/https_test_server.h"
#include "support/test_gate.h"
#include "vault/gate_agent.h"
#include "vault/gate_call.h"
#include "vault/gate_rpc.h"

namespace qb {
namespace {

using test::gzip;

class GateReplyGzip : public ::testing::Test {
 protected:
  GateAgentSettings settings() const {
    GateAgentSettings s;
    s.roots = {ca.der};
    return s;
  }
  // A base64 text of the kind a gate sends, long enough that a cut stream still inflates to some.
  static std::string reply_text() {
    std::vector<std::uint8_t> msg(3000);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    return encode_base64(msg) + "\n";
  }
  static std::string with_gzip(std::string body) {
    return test::http_response(200, "OK", body, {"Content-Encoding: gzip"});
  }

  test::TestCert ca = test::make_test_ca("Gzip Test CA");
  test::TestCert leaf = test::make_test_leaf(ca);
};

TEST_F(GateReplyGzip, TheAgentRefusesACutOrCorruptStreamInTheBodyPhase) {
  const std::string whole = gzip(reply_text());
  std::string bad_crc = whole;
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // a prefix of the error text
  };
  const Case cases[] = {
      {"cut in the data", whole.substr(0, whole.size() / 2), "gzip body cut off before the end of its stream"},
      {"trailer missing", whole.substr(0, whole.size() - 8), "gzip body cut off before the end of its stream"},
      {"wrong CRC", bad_crc, "gzip body: "},
  };
  test::HttpsTestServer server(leaf, {with_gzip(whole)});
  GateAgent agent(settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_reply({with_gzip(c.body)});
    auto r = agent.post(server.url(), "text/plain", "m", GATE_REPLY_CAP);
    ASSERT_FALSE(r) << r->body.size();
    EXPECT_EQ(r.error().phase, GatePhase::Body);
    EXPECT_TRUE(r.error().text.starts_with(c.want)) << r.error().text;
  }
  // The connection stays usable, and a whole stream still decodes.
  server.set_reply({with_gzip(whole)});
  auto ok = agent.post(server.url(), "text/plain", "m", GATE_REPLY_CAP);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->body, reply_text());
}

// The gate RPC fails at reading the reply, not at opening msg2.
TEST_F(GateReplyGzip, ACutReplyIsTheUnreadableReplyOfTheGateRpc) {
  const std::string whole = gzip(reply_text());
  test::HttpsTestServer server(leaf, {with_gzip(whole.substr(0, whole.size() - 4))});
  GateAgent agent(settings());
  test::TestGate gate;  // for a real node key only; the reply comes from the server above
  const std::uint8_t l1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint8_t agent_id[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  auto token = mint_wire_token(l1, agent_id, 42);
  ASSERT_TRUE(token);

  auto r = gate_rpc("system.ping", *token, nullptr, server.url(), gate.node_pub().bytes, agent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "QB-5050: gate reply over its 1048576-byte cap or unreadable: gzip body cut off before the end of its "
            "stream");
  EXPECT_FALSE(text_names_outage(r.error().display()));

  // The whole stream of the same text gets past the reading, to the handshake.
  server.set_reply({with_gzip(whole)});
  r = gate_rpc("system.ping", *token, nullptr, server.url(), gate.node_pub().bytes, agent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("QB-5050: QB-2047: open msg2: ")) << r.error().display();
}

}  // namespace
}  // namespace qb
