/*
 * Carries one gate call end to end, with the JSON handling around it. gate_rpc checks the method
 * and credential, reads the params back under the strict reader's limits, writes the request into
 * a wiping buffer, seals it into the first Noise message under a fresh initiator key, posts it
 * base64-encoded and opens the reply from the second message. read_reply builds the reply's tree
 * through DomSax, which refuses repeated members at the reply's top and in its error, then maps it
 * onto a Reply. Each tree the code drops goes through wipe_json_strings, and each failure carries
 * a kind that tells the caller whether the replica may help.
 */
#include "vault/gate_rpc.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "crypto/codecs.h"
#include "crypto/node_key.h"
#include "crypto/noise.h"
#include "crypto/primitives.h"
#include "crypto/secret.h"
#include "vault/gate_agent.h"

namespace qb {

// Keep the declared size equal to the number of names: a shortfall would leave empty entries,
// which is_rpc_method would match against an empty method name.
const std::array<std::string_view, 103> RPC_METHODS = {
    "system.ping",
    "system.glass",
    "entry.list",
    "entry.get",
    "entry.revisions",
    "entry.create",
    "entry.update",
    "entry.upsert",
    "entry.delete",
    "scope.list",
    "scope.resolve",
    "scope.set",
    "search.query",
    "search.similar",
    "search.related",
    "search.clusters",
    "ext.totp",
    "ext.match",
    "ext.alternates",
    "ext.worked",
    "audit.list",
    "audit.verify",
    "audit.anchor_status",
    "agent.create",
    "agent.list",
    "agent.update",
    "agent.delete",
    "agent.unlock",
    "backup.list",
    "backup.create",
    "backup.restore",
    "task.list",
    "task.report",
    "control.meta_apply",
    "control.task_apply",
    "repl.push",
    "telemetry.push",
    "alert.raise",
    "event.report",
    "audit.anchor",
    "recovery.store_key",
    "recovery.store_verification",
    "recovery.release_key",
    "mail.probe",
    "mail.test",
    "mail.drill",
    "content.push",
    "failover.promote",
    "corporate.push",
    "system.health",
    "failover.maintenance",
    "failover.alert",
    "failover.failback",
    "fleet.reachable",
    "entry.set_scopes",
    "entry.batch_create",
    "wl3.fetch",
    "wl3.lookup",
    "wl3.put",
    "auth.login_begin",
    "auth.login_complete",
    "auth.discover_begin",
    "auth.discover_complete",
    "auth.register_begin",
    "auth.register_complete",
    "vault.assign",
    "webauthn.credentials",
    "webauthn.revoke_credential",
    "ops.maintenance.register",
    "ops.incident.open",
    "ops.incident.close",
    "central.whois",
    "central.push",
    "telemetry.forward",
    "auth.tap_begin",
    "auth.tap_complete",
    "entry.list_deleted",
    "session.event",
    "entry.get_batch",
    "entry.revisions_batch",
    "vault.export",
    "enroll.pin",
    "enroll.verify",
    "agent.bootstrap",
    "vault.list",
    "id.mint",
    "vault.where",
    "vault.place",
    "central.log",
    "wl3.revoke",
    "world.sweep",
    "party.birth",
    "dns.shop.set",
    "dns.shop.remove",
    "shop.keys",
    "shop.allow",
    "shop.disallow",
    "table.query",
    "table.tx",
    "audit.log_event",
    "scim.classify",
    "vault.retire",
    "wl3.audit",
};

// A case-sensitive substring test, e.g. "E9: upstream HTTP 503" gives true; "HTTP 5030" matches
// too, since it contains "HTTP 503".
bool text_names_outage(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {"POST /gate", "HTTP 502", "HTTP 503", "HTTP 504",
                                                  "refused handshake"};
  for (std::string_view m : kMarkers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// Recurses into array elements and object values; numbers, booleans and nulls are left as they
// are.
void wipe_json_strings(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    secure_wipe(*value.get_ptr<std::string*>());
  } else if (value.is_structured()) {
    for (auto& member : value) wipe_json_strings(member);
  }
}

// The result this object held is wiped before the other's replaces it, since the move would
// otherwise free it unwiped; a self-move is skipped so the result is not wiped from under itself.
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (result) wipe_json_strings(*result);
    ok = other.ok;
    result = std::move(other.result);
    error = std::move(other.error);
  }
  return *this;
}

bool is_rpc_method(std::string_view method) {
  for (std::string_view m : RPC_METHODS) {
    if (m == method) return true;
  }
  return false;
}

namespace {

using nlohmann::json;

// Builds a JSON value from the strict reader's events. With the reply rules on, the Reply object at
// the top and the ReplyError object inside it refuse a member given twice; anywhere else (inside
// "result") the last of repeated members wins, as in any JSON value.
class DomSax final : public JsonSax {
 public:
  // read_reply turns the reply rules on; content_of reads caller params with them off.
  explicit DomSax(bool reply_rules) : reply_rules_(reply_rules) {}
  // What a refused parse built is dropped wiped, as is a reply.
  ~DomSax() override { wipe_json_strings(root_); }

  // Moves the tree out, so the destructor's wipe reaches only what was never taken.
  json take() { return std::move(root_); }

  bool on_null() override { return put(json(nullptr)); }
  bool on_bool(bool v) override { return put(json(v)); }
  bool on_signed(std::int64_t v) override { return put(json(v)); }
  bool on_unsigned(std::uint64_t v) override { return put(json(v)); }
  bool on_float(double v) override { return put(json(v)); }
  bool on_string(std::string& v) override { return put(json(std::move(v))); }
  bool on_start_object() override {
    // Only two objects are strict: the root, and an object that is the root reply's error value.
    // E.g. {"ok":false,"error":{"code":"a","code":"b"}} is refused, while
    // {"ok":true,"result":{"x":1,"x":2}} keeps x as 2.
    const bool strict = reply_rules_ && (stack_.empty() || (stack_.size() == 1 && is_error_slot()));
    json* p = place(json::object());
    stack_.push_back({p, strict});
    return true;
  }
  bool on_key(std::string& k) override {
    Frame& f = stack_.back();
    // The refusal ends the parse; what was built so far is wiped by the destructor.
    if (f.strict && f.node->contains(k)) return fail_unpositioned(json_duplicate_field(k));
    key_ = std::move(k);
    return true;
  }
  bool on_end_object() override {
    stack_.pop_back();
    return true;
  }
  bool on_start_array() override {
    // Arrays are never strict, the top-level one included: they have no member names to repeat.
    json* p = place(json::array());
    stack_.push_back({p, false});
    return true;
  }
  bool on_end_array() override {
    stack_.pop_back();
    return true;
  }

 private:
  struct Frame {
    json* node;
    bool strict;
  };

  // The value about to start is the top-level reply's "error" member or its third array element.
  bool is_error_slot() const {
    // Reached only with a single frame on the stack, so front() is the root. In the array form the
    // value starting when the root already holds two elements is the third, e.g. the object in
    // [false,null,{...}].
    const json& parent = *stack_.front().node;
    return parent.is_object() ? key_ == "error" : parent.size() == 2;
  }
  json* place(json v) {
    // The first value of the parse becomes the root.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back().node;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // Creates the member on its first appearance; key_ is the name from the latest on_key.
    json& slot = top[key_];
    wipe_json_strings(slot);  // a repeated member replaces the one before
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }

  bool reply_rules_;
  json root_;
  std::vector<Frame> stack_;
  std::string key_;
};

// Accepts only an array of exactly two strings, e.g. ["E1","bad"], or an object whose only members
// are "code" and "message", both strings; any other member or type gives nullopt. A null error
// never reaches here.
std::optional<ReplyError> reply_error_from(const json& v) {
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    return ReplyError{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object()) return std::nullopt;
  const json* code = nullptr;
  const json* message = nullptr;
  for (const auto& [name, value] : v.items()) {
    if (name == "code") {
      code = &value;
    } else if (name == "message") {
      message = &value;
    } else {
      return std::nullopt;
    }
  }
  if (!code || !message || !code->is_string() || !message->is_string()) return std::nullopt;
  return ReplyError{code->get<std::string>(), message->get<std::string>()};
}

// One of "ok", "result", "error" read from its JSON value, which "result" is moved from; false when
// the value is refused.
bool take_member(Reply& r, std::string_view name, json& value, bool& saw_ok) {
  if (name == "ok") {
    if (!value.is_boolean()) return false;
    r.ok = value.get<bool>();
    saw_ok = true;
    return true;
  }
  if (name == "result") {
    // A null result stays absent, so the caller sees it as no result.
    if (!value.is_null()) r.result = std::move(value);
    return true;
  }
  if (name == "error") {
    if (value.is_null()) return true;
    r.error = reply_error_from(value);
    // A present error of the wrong shape refuses the whole reply.
    return r.error.has_value();
  }
  // Any other member name refuses the reply.
  return false;
}

// Wraps a catalogue row and its detail as a CLI error before converting it into a ProxyError.
ProxyError form_c(const QuorbeltError& row, std::string detail) {
  return proxy_error_from_gate(CliError(row, std::move(detail)));
}
// Builds a QB-5050 error directly; the kind stays Other unless the caller names one.
ProxyError form_p(std::string detail, ProxyErrorKind kind = ProxyErrorKind::Other) {
  return ProxyError(codes::QB_5050, std::move(detail), kind);
}

ProxyError encode_request_error(const QuorbeltError& row) {
  return form_c(catalogue::QB_2047, fmt::format("encode request: {}", row.debug()));
}

// Step 3: the params written as compact JSON and read back under the reader's limits. A writer
// failure keeps its text; a refused read-back is a malformed request.
ProxyResult<json> content_of(const json& params) {
  std::string text;
  try {
    // nlohmann's dump throws on a string that is not valid UTF-8; its text is kept in the detail.
    text = params.dump();
  } catch (const json::exception& e) {
    return form_c(catalogue::QB_2047, fmt::format("encode args: {}", e.what()));
  }
  DomSax sax(false);
  // The read-back puts caller params under the same reader limits as a reply; dump writes each
  // object member once, so with lax rules nothing here is a duplicate.
  if (!parse_json_sax(text, sax)) return encode_request_error(catalogue::QB_0004);
  return ProxyResult<json>(boost::system::in_place_value, sax.take());
}

}  // namespace

CryptoResult<Reply> read_reply(std::string_view text) {
  DomSax sax(true);
  // A refused text gives QB-0004 and the partial tree is wiped when sax goes out of scope.
  if (!parse_json_sax(text, sax)) return catalogue::QB_0004;
  json v = sax.take();
  // What is left of the tree, all of it on a refusal, goes wiped.
  struct WipeTree {
    json& v;
    ~WipeTree() { wipe_json_strings(v); }
  } wipe_tree{v};
  Reply r;
  bool saw_ok = false;
  if (v.is_object()) {
    // Order is free because take_member dispatches by name; a repeated member was already refused
    // by DomSax.
    for (auto& [name, value] : v.items()) {
      if (!take_member(r, name, value, saw_ok)) return catalogue::QB_0004;
    }
  } else if (v.is_array()) {
    static constexpr std::string_view kOrder[] = {"ok", "result", "error"};
    // The array form maps position to member: [true] is ok alone, [false,null,["E2","down"]]
    // carries an error, and [] or four elements are refused.
    if (v.empty() || v.size() > 3) return catalogue::QB_0004;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!take_member(r, kOrder[i], v[i], saw_ok)) return catalogue::QB_0004;
    }
  } else {
    return catalogue::QB_0004;
  }
  // "ok" is required in both forms, so {"result":1} is refused; r's destructor then wipes any
  // result it took.
  if (!saw_ok) return catalogue::QB_0004;
  return r;
}

namespace {

// The text as a JSON string, escaped as nlohmann's serializer escapes it (only '"', '\\' and
// control characters; other bytes as they are); false when it is not valid UTF-8.
bool append_json_string(SecretString& out, std::string_view text) {
  // Invalid UTF-8 is refused up front, so bytes from 0x80 up can be passed through unescaped
  // below.
  if (!is_utf8(text)) return false;
  static constexpr std::pair<char, std::string_view> kShort[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"");
  std::size_t run = 0;  // start of the bytes not yet written, which need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, 0x7F included, stay in the current run unless they are a quote or
    // backslash.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain run before the escape, then starts the next run after this byte.
    out.append(text.substr(run, i - run));
    run = i + 1;
    const auto* hit =
        std::find_if(std::begin(kShort), std::end(kShort), [&](const auto& e) { return e.first == text[i]; });
    if (hit != std::end(kShort)) {
      out.append(hit->second);
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(std::string_view(esc, sizeof esc));
    }
  }
  out.append(text.substr(run));
  out.append("\"");
  return true;
}

// nlohmann's serializer writing into a wiping buffer.
class SecretSink final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecretSink(SecretString& out) : out_(out) {}
  // Routes the serializer's output into out_ instead of a std::string.
  void write_character(char c) override { out_.append(std::string_view(&c, 1)); }
  void write_characters(const char* s, std::size_t n) override { out_.append(std::string_view(s, n)); }

 private:
  SecretString& out_;
};

}  // namespace

CryptoResult<SecretString> write_gate_request(std::string_view action, std::optional<std::string_view> cred,
                                              const std::optional<nlohmann::json>& content) {
  // Written by hand: the members keep their field order, which a JSON object would sort.
  SecretString out;
  // Only a capacity hint: 64 covers the fixed member names and punctuation; content is not
  // counted, so the buffer may grow.
  out.reserve(64 + action.size() + (cred ? cred->size() : 0));
  out.append(R"({"action":)");
  if (!append_json_string(out, action)) return catalogue::QB_0005;
  if (cred) {
    out.append(R"(,"cred":)");
    if (!append_json_string(out, *cred)) return catalogue::QB_0005;
  }
  if (content) {
    out.append(R"(,"content":)");
    try {
      // Compact output with no ASCII escaping, matching params.dump(); the strict handler throws
      // on invalid UTF-8, which becomes QB-0005.
      nlohmann::detail::serializer<json> writer(std::make_shared<SecretSink>(out), ' ', json::error_handler_t::strict);
      writer.dump(*content, false, false, 0);
    } catch (const json::exception&) {
      return catalogue::QB_0005;
    }
  }
  out.append("}");
  return out;
}

// Every local check runs before anything is sent, so a bad method, credential, node key or
// oversized request never reaches the network.
ProxyResult<nlohmann::json> gate_rpc(std::string_view method, std::string_view credential, const nlohmann::json& params,
                                     std::string_view gate_url, std::span<const std::uint8_t> node_pub,
                                     const GateAgent& agent) {
  // 1. A fresh initiator static key for every call, with its point for the handshake.
  auto s = p256_generate_scalar_pair();
  // Keys are not reused across calls; a failure to generate one ends the call before any other
  // check.
  if (!s) return form_c(catalogue::QB_2047, fmt::format("key: {}", s.error().debug()));

  // 2.
  if (node_pub.size() != kNodePublicKeyLen) {
    return form_c(catalogue::QB_2047, fmt::format("the responder key is {} bytes, a node public key is {}",
                                                  node_pub.size(), kNodePublicKeyLen));
  }
  // The size check above guarantees the copy fills the key exactly.
  NodePublicKey rs;
  std::copy(node_pub.begin(), node_pub.end(), rs.bytes.begin());

  // 3.
  std::optional<json> content;
  // Null params send no "content" member at all rather than "content":null.
  if (!params.is_null()) {
    QB_TRY(json c, content_of(params));
    content = std::move(c);
  }

  // 4, 5.
  if (!is_rpc_method(method)) return encode_request_error(catalogue::QB_0004);
  // Only the credential's shape is checked here: non-empty and starting "qbt_"; only the gate
  // opens the token.
  if (credential.empty() || !credential.starts_with("qbt_")) return encode_request_error(catalogue::QB_0004);

  // 6.
  auto request = write_gate_request(method, credential, content);
  if (!request) return encode_request_error(request.error());
  // Holds the credential: wiped when the call ends, on every path.
  SecretBytes payload;
  // One extra byte for the header.
  payload.reserve(request->size() + 1);
  payload.push_back(PAYLOAD_HEADER);
  payload.append(as_bytes(request->view()));
  // Cleared once copied, so from here the credential is held in the payload alone.
  request->clear();

  // 7.
  if (payload.size() > MAX_GATE_REQUEST) {
    // The bound counts the header byte and is checked before sealing.
    return form_c(catalogue::QB_2110,
                  fmt::format("request is {} bytes, the gate takes at most {}", payload.size(), MAX_GATE_REQUEST));
  }

  // 8, 9.
  auto msg1 = noise::write_msg1(rs, *s, payload.span());
  if (!msg1) return form_c(catalogue::QB_2047, fmt::format("handshake msg1: {}", msg1.error().debug()));
  // The plaintext is cleared once sealed; msg1 carries it only encrypted.
  payload.clear();
  const std::string body = encode_base64(msg1->bytes);

  // 10 to 12.
  auto response = agent.post(gate_url, "text/plain", body, GATE_REPLY_CAP);
  if (!response) {
    // No response head, e.g. a refused connection, marks the gate unreachable, which lets the
    // replica be tried; a failure after the head, such as an over-cap body, stays Other.
    if (response.error().phase == GatePhase::BeforeHead) {
      return form_p(fmt::format("POST /gate: {}", response.error().text), ProxyErrorKind::GateUnreachable);
    }
    return form_p(
        fmt::format("gate reply over its {}-byte cap or unreadable: {}", GATE_REPLY_CAP, response.error().text));
  }
  // Any status outside 2xx, e.g. 404 or 503, gets GateHttpStatus; the kind, not the text, routes
  // it to the replica.
  if (response->status < 200 || response->status > 299) {
    return form_p(fmt::format("gate refused handshake (HTTP {})", response->status), ProxyErrorKind::GateHttpStatus);
  }

  // 13, 14.
  if (auto ok = check_utf8(response->body); !ok) {
    return form_p(fmt::format("reply not UTF-8: {}", ok.error().display()));
  }
  // White space around the base64 body is trimmed before decoding.
  auto msg2 = decode_base64(trim_ws(response->body));
  if (!msg2) return form_c(catalogue::QB_2047, fmt::format("msg2 not base64: {}", msg2.error().display()));

  // 15.
  auto reply_payload = noise::read_msg2(std::move(msg1->state), *msg2);
  if (!reply_payload) return form_c(catalogue::QB_2047, fmt::format("open msg2: {}", reply_payload.error().debug()));

  // 16.
  const SecretBytes& rp = *reply_payload;
  // An empty payload has no header byte to check.
  if (rp.empty()) return form_c(catalogue::QB_2047, fmt::format("decode reply: {}", catalogue::QB_0010.debug()));
  CryptoResult<Reply> reply = catalogue::QB_0004;
  // A payload with the wrong header leaves the preset QB-0004; substr(1) drops the header before
  // parsing.
  if (rp[0] == PAYLOAD_HEADER) reply = read_reply(rp.text().substr(1));
  if (!reply) return form_c(catalogue::QB_2047, fmt::format("decode reply: {}", reply.error().debug()));

  // 17.
  // A JSON value converts to almost anything; name the value side.
  if (reply->ok) {
    // With ok true any error member is ignored; a missing or null result comes back as JSON null.
    return ProxyResult<json>(boost::system::in_place_value, reply->result ? std::move(*reply->result) : json(nullptr));
  }
  if (reply->error) {
    // The gate's own texts are foreign: one may name an outage behind the gate, which the replica
    // may not share.
    const std::string said = fmt::format("{}: {}", reply->error->code, reply->error->message);
    // E.g. a gate error "E7: upstream HTTP 504" gets GateNamedOutage, so the replica may be tried.
    ProxyError e = form_c(catalogue::QB_2047, fmt::format("gate error {}", said));
    if (text_names_outage(said)) e.kind = ProxyErrorKind::GateNamedOutage;
    return e;
  }
  // Reached when ok is false and the reply named no error.
  return form_c(catalogue::QB_2047, "gate error UNKNOWN: no detail");
}

}  // namespace qb
