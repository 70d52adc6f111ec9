/*
 * Mints a gate call's wire token and runs the call on a blocking pool, with a fall-back to a
 * replica gate. gate_call packs the endpoints, identity and params into a GateCall; run_gate_call
 * moves it into a pool job; gate_call_blocking mints the token, wipes l1 and agent_id, then posts
 * to the primary and, for some failures, the replica. The token's key comes from HKDF over the
 * vault id. The sealed l1 and agent_id follow a format byte and the big-endian vault id, all
 * base64url-encoded after "qbt_", then a '.' and a CRC-32 check.
 */
#include "vault/gate_call.h"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "core/bytes.h"
#include "core/log_sink.h"
#include "core/runtime_async.h"
#include "core/text.h"
#include "crypto/codecs.h"
#include "crypto/primitives.h"
#include "vault/gate_rpc.h"

namespace qb {

namespace {

// Big-endian: the lowest byte lands at index 7, so 0x0102 becomes 00 00 00 00 00 00 01 02.
void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

ProxyError task_error(std::string text) { return ProxyError(codes::QB_5050, fmt::format("gate task: {}", text)); }

// One of the call's gates: the primary or the replica.
ProxyResult<nlohmann::json> call_one_gate(const GateCall& call, std::string_view token, std::string_view url,
                                          const NodePublicKey& pub, const GateAgent& agent) {
  return gate_rpc(call.method, token, call.params, url, pub.bytes, agent);
}

// The job's result on its way to the awaiting side: a reply dropped on the way, when that side is
// gone, goes wiped like any other.
struct JobResult {
  ProxyResult<nlohmann::json> value;

  explicit JobResult(ProxyResult<nlohmann::json> v) : value(std::move(v)) {}
  JobResult(JobResult&&) noexcept = default;
  JobResult& operator=(JobResult&&) = delete;
  // Only a success value has strings to wipe; an error is dropped as is.
  ~JobResult() {
    if (value) wipe_json_strings(*value);
  }
};

// The job catches everything itself, so the awaited task yields a JobResult on every path, and the
// success payload is wiped when `done` goes out of scope.
boost::asio::awaitable<ProxyResult<nlohmann::json>> run_gate_call(BlockingPool& pool, GateCall call,
                                                                  const GateAgent& agent) {
  // An exception must not escape onto a pool thread; it is reported as the job's failure.
  auto job = [call = std::move(call), &agent]() mutable -> JobResult {
    try {
      return JobResult(gate_call_blocking(std::move(call), agent));
    } catch (const std::exception& e) {
      return JobResult(task_error(fmt::format("task panicked with message {}", debug_quote(e.what()))));
    } catch (...) {
      return JobResult(task_error("task panicked"));
    }
  };
  auto task = spawn_blocking(pool, std::move(job));
  JobResult done = co_await std::move(task);
  co_return std::move(done.value);
}

}  // namespace

// zlib's crc32 is the ISO-HDLC CRC-32. It is seeded with crc32(0, Z_NULL, 0) and fed in chunks of
// at most 2^30 bytes, so each length fits a uInt; an empty span gives the seed value.
std::uint32_t crc32_iso_hdlc(std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt per call.
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    crc = crc32(crc, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// The input keying material is the 8-byte big-endian vault id, with no salt and TOKEN_KEY_INFO as
// info; the first 16 output bytes are the key.
SecretArray<16> wire_token_key(std::uint64_t vault_id) {
  std::uint8_t ikm[8];
  put_be64(ikm, vault_id);
  const auto info = as_bytes(TOKEN_KEY_INFO);
  const SecretBytes okm = hkdf_sha256(ikm, std::nullopt, info, 16);
  return SecretArray<16>(okm.span().first<16>());
}

CryptoResult<std::string> mint_wire_token(std::span<const std::uint8_t, 8> l1,
                                          std::span<const std::uint8_t, 16> agent_id, std::uint64_t vault_id) {
  // The plaintext is l1 at bytes 0..7 and agent_id at bytes 8..23.
  SecretArray<24> plain;
  std::copy(l1.begin(), l1.end(), plain.begin());
  std::copy(agent_id.begin(), agent_id.end(), plain.begin() + 8);
  auto sealed = [&] {
    const SecretArray<16> key = wire_token_key(vault_id);
    return aead_encrypt(key.span(), plain.span());
  }();
  // Wiped whether or not sealing succeeded.
  plain.wipe();
  if (!sealed) return sealed.error();
  // The payload's first 9 bytes are the format byte and the vault id, so the sealed bytes must
  // fill exactly the rest.
  if (sealed->size() != kWireTokenPayloadLen - 9) return catalogue::QB_0005;

  std::uint8_t payload[kWireTokenPayloadLen];
  payload[0] = kWireTokenFormat;
  put_be64(payload + 1, vault_id);
  std::copy(sealed->begin(), sealed->end(), payload + 9);

  std::string token = "qbt_" + encode_base64url_nopad(payload);
  // The check covers the token text so far, prefix included; its 4 bytes are written big-endian
  // and encode to 6 base64url characters.
  const std::uint32_t crc = crc32_iso_hdlc(as_bytes(token));
  const std::uint8_t check[4] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                 static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  token += '.';
  token += encode_base64url_nopad(check);
  return token;
}

// Only the three gate-side kinds go to the replica; every other kind returns the primary's error
// unchanged.
bool should_try_replica(ProxyErrorKind kind) {
  switch (kind) {
    case ProxyErrorKind::GateUnreachable:
    case ProxyErrorKind::GateHttpStatus:
    case ProxyErrorKind::GateNamedOutage:
      return true;
    case ProxyErrorKind::Other:
    case ProxyErrorKind::Transfer:
    case ProxyErrorKind::LookupFailed:
    case ProxyErrorKind::GuardRefused:
      return false;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

ProxyResult<nlohmann::json> gate_call_blocking(GateCall call, const GateAgent& agent) {
  // l1 and agent_id are wiped right after minting, whether or not it succeeded.
  auto minted = mint_wire_token(call.l1.span(), call.agent_id.span(), call.vault_id);
  call.l1.wipe();
  call.agent_id.wipe();
  if (!minted) return ProxyError(codes::QB_5050, fmt::format("mint wire token: {}", minted.error().debug()));
  // The token goes wiped when the job ends, on every path; the plain donor is wiped here.
  const SecretString token = std::move(*minted);

  // The same token is sent to the replica, if one is tried.
  auto primary = call_one_gate(call, token, call.gate_url, call.gate_pub, agent);
  if (primary) return primary;
  if (!call.replica || !should_try_replica(primary.error().kind)) return primary;

  log_line("gate: primary unreachable, trying replica\n");
  // The primary's error is discarded here, so the caller only ever sees the replica's result.
  primary = ProxyError{};
  return call_one_gate(call, token, call.replica->url, call.replica->pub, agent);
}

boost::asio::awaitable<ProxyResult<nlohmann::json>> gate_call(BlockingPool& pool, const GateEndpoints& endpoints,
                                                              const GateIdentity& identity, std::string_view method,
                                                              nlohmann::json params, const GateAgent& agent) {
  GateCall call{std::string(method), endpoints.gate_url, endpoints.gate_pub, endpoints.replica,
                std::move(params),   identity.l1,        identity.agent_id,  identity.vault_id};
  return run_gate_call(pool, std::move(call), agent);
}

}  // namespace qb
