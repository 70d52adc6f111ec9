/*
 * Turns a pasted enrolment blob and its key into the proxy's config file. open_blob decodes the
 * 32-byte key and the blob, decrypts the blob, parses it as a string record and checks its keys
 * and ids, reporting only the code of the first failed check. config_from_enrolment turns that
 * code into a "bad enrollment blob" error, or else fills a Config with https base URLs, hex ids
 * and a fresh random device id. enrol_into refuses a config path that exists or is a symlink,
 * prompts for the two secrets and clears them after use, has the user confirm the vault host at a
 * terminal or through QUORBELT_PROXY_CONFIRM_VAULT, then writes the config atomically and prints a
 * summary.
 */
#include "cli/enrol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/prompt.h"
#include "core/json_strict.h"
#include "core/output.h"
#include "core/text.h"
#include "crypto/codecs.h"
#include "crypto/ids.h"
#include "crypto/node_key.h"
#include "crypto/primitives.h"

namespace qb {
namespace {

// Used both to build base URLs and, in host_of, to take the scheme off them again.
constexpr std::string_view kHttps = "https://";

// The code of the first failed check (a catalogue row's, or QB-0028 which has none).
using CheckResult = Result<void, std::string_view>;

// Any code not listed, such as QB_0012, falls through to the "did not authenticate" text.
std::string_view detail_for_code(std::string_view code) {
  if (code == catalogue::QB_0011.code) return "enrollment blob or key is not base64url";
  if (code == catalogue::QB_0001.code) return "enrollment key must be 32 bytes (base64url of a 256-bit key)";
  if (code == "QB-0028") return "enrollment blob carries an old-form vault id \u2014 mint a new blob";
  if (code == catalogue::QB_0031.code) {
    return "this enrollment blob carries no POP key or a retired X25519 one \u2014 make a new client blob in the "
           "vault and connect again";
  }
  return "enrollment blob did not authenticate \u2014 wrong key or corrupt blob";
}

// The detail is carried as a QB_2001 CLI error inside a QB_5005 proxy error.
ProxyError bad_blob(std::string_view detail) {
  const CliError cli(catalogue::QB_2001, std::string(detail));
  return proxy_error_new(codes::QB_5005, fmt::format("bad enrollment blob: {}", cli.debug()));
}

// The decrypted blob's members, in their order. Unknown members are skipped; pop_pub may be null.
enum BlobMember : std::size_t { kAgentId, kL2, kVaultId, kPop, kPopPub, kReplicaHost, kReplicaPub, kMemberCount };
// Rows must stay in BlobMember order, because BlobFields indexes the parsed members by that enum.
constexpr StringRecordShape::Member kBlobMembers[] = {
    {"agent_id", true, false},     {"l2", true, false},      {"vault_id", true, false},
    {"pop", true, false},          {"pop_pub", false, true}, {"replica_host", false, false},
    {"replica_pub", false, false},
};
// With unknown members allowed, a blob carrying extra members still parses.
constexpr StringRecordShape kBlobRecord{"BlobJson", kBlobMembers, /*deny_unknown=*/false};

// Wipes the member texts when they go: agent_id and l2 are key material.
struct BlobFields {
  std::vector<StringMember> m;
  // Every member text is wiped, not only the two key-material members.
  ~BlobFields() {
    for (auto& s : m) secure_wipe(s.text);
  }
  // No bounds check: the parsed record must have a member for each BlobMember.
  const StringMember& operator[](BlobMember i) const { return m[i]; }
};

struct Decoded {
  BlobFields fields;
  std::uint64_t vault_id = 0;
  SecretArray<16> agent_id;
  SecretArray<16> l2;
};

// The order of checks decides which code is reported: a bad key is reported before anything about
// the blob is looked at, and every failure to decrypt or parse gives QB_0012.
Result<Decoded, std::string_view> open_blob(std::string_view blob, std::string_view key) {
  auto key_bytes = decode_enrolment_token(key);
  if (!key_bytes) return key_bytes.error().code;
  if (key_bytes->size() != 32) return catalogue::QB_0001.code;

  auto sealed = decode_enrolment_token(blob);
  if (!sealed) return sealed.error().code;
  // Whatever the opening says, the answer is one: not authentic.
  auto plain = aead_decrypt(key_bytes->span(), sealed->span());
  if (!plain) return catalogue::QB_0012.code;

  auto members = parse_string_record(plain->text(), kBlobRecord);
  if (!members) return catalogue::QB_0012.code;
  Decoded d;
  d.fields.m = std::move(*members);
  const BlobFields& f = d.fields;

  const std::string_view pop_pub = trim_ws(f[kPopPub].text);
  // A missing, blank or exactly 64-character pop_pub gives QB_0031 before its format is checked;
  // any other pop_pub must pass is_channel_key_hex or the blob counts as not authentic.
  if (!f[kPopPub].present || pop_pub.empty() || pop_pub.size() == 64) return catalogue::QB_0031.code;
  if (!is_channel_key_hex(pop_pub)) return catalogue::QB_0012.code;
  const std::string_view replica_pub = trim_ws(f[kReplicaPub].text);
  // replica_pub is optional, but when present it must have the same form.
  if (!replica_pub.empty() && !is_channel_key_hex(replica_pub)) return catalogue::QB_0012.code;

  // Hex decoding errors keep their own codes; a vault id that does not parse gives QB-0028, which
  // has no catalogue row.
  auto agent_id = decode_hex16(f[kAgentId].text);
  if (!agent_id) return agent_id.error().code;
  auto l2 = decode_hex16(f[kL2].text);
  if (!l2) return l2.error().code;
  auto vault_id = parse_hex_id(f[kVaultId].text);
  if (!vault_id) return std::string_view("QB-0028");
  // The ids are copied in only after every check passed, so a returned Decoded is complete.
  d.agent_id = *agent_id;
  d.l2 = *l2;
  d.vault_id = *vault_id;
  return d;
}

// Only ASCII letters change; any other byte is copied as it is.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "vault.test//" becomes "vault.test".
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view host_of(std::string_view url) { return url.starts_with(kHttps) ? url.substr(kHttps.size()) : url; }

// The host is sanitised before it is shown, and the replica is named only when one is given. One
// line is read from stdin: non-UTF-8 input is an error, "yes" or "y" in any letter case accepts,
// and anything else declines.
ProxyResult<void> confirm_at_terminal(std::string_view host, std::string_view replica_host) {
  const std::string shown = sanitize_for_log(host);
  std::string text = fmt::format(
      "\n  This token enrolls the agent against vault:\n\n      {}\n\n"
      "  Your key authenticated the blob \u2014 NOT this host. If you did not get\n"
      "  this blob from your own vault operator, answering yes hands your\n"
      "  agent's credential resolution to whoever did.\n",
      shown);
  if (!replica_host.empty()) {
    text +=
        fmt::format("  Gate calls can also fail over to the replica it names: {}\n", sanitize_for_log(replica_host));
  }
  text += fmt::format("  Enroll against {}? [yes/no] ", shown);
  write_stderr(text);

  auto line = stdin_reader().read_line();
  if (!line) return stdin_read_error(line.error());
  if (!is_utf8(line->text())) {
    return stdin_not_utf8_error();
  }
  const std::string_view answer = trim_ws(line->text());
  if (iequals_ascii(answer, "yes") || iequals_ascii(answer, "y")) return {};
  return proxy_error_new(codes::QB_5005,
                         fmt::format("enrollment declined; nothing was written. Vault '{}' was not trusted.", shown));
}

ProxyResult<void> confirm_from_env(std::string_view host) {
  const std::string shown = sanitize_for_log(host);
  const char* raw = std::getenv("QUORBELT_PROXY_CONFIRM_VAULT");
  // Without a terminal, the variable must be set and valid UTF-8.
  if (raw == nullptr || !is_utf8(raw)) {
    return proxy_error_new(
        codes::QB_5005,
        fmt::format("refusing to enroll non-interactively without confirming the vault host. This blob would bind "
                    "the agent to '{}', which the key does not vouch for. If that is your vault, re-run with "
                    "QUORBELT_PROXY_CONFIRM_VAULT='{}'.",
                    shown, shown));
  }
  const std::string_view said = trim_ws(raw);
  // Compared after trimming and ignoring ASCII case, against the raw host rather than its
  // sanitised form.
  if (iequals_ascii(said, host)) return {};
  return proxy_error_new(
      codes::QB_5005,
      fmt::format("refusing to enroll: the token names vault host '{}' but QUORBELT_PROXY_CONFIRM_VAULT says '{}'. "
                  "If '{}' is genuinely your vault, set QUORBELT_PROXY_CONFIRM_VAULT to it; if it is not, the token "
                  "is not from your vault \u2014 do not use it.",
                  shown, sanitize_for_log(said), shown));
}

}  // namespace

std::string base_url_from_host(std::string_view host) {
  return fmt::format("https://{}", strip_trailing_slashes(trim_ws(host)));
}

ProxyResult<Config> config_from_enrolment(std::string_view blob, std::string_view key) {
  // A blank key is refused with its own message before anything is decoded.
  if (trim_ws(key).empty()) return proxy_error_new(codes::QB_5005, "enrollment key is required");
  auto d = open_blob(blob, key);
  if (!d) return bad_blob(detail_for_code(d.error()));
  const BlobFields& f = d->fields;

  const std::string_view pop = trim_ws(f[kPop].text);
  // pop must be non-empty and a single line, because it becomes the vault URL.
  if (pop.empty() || pop.find('\n') != std::string_view::npos)
    return bad_blob("enrollment blob carried an empty pop/host");

  Config cfg;
  cfg.vault_url = base_url_from_host(f[kPop].text);
  // The gate key is stored lowercased; the replica key below is stored as given.
  cfg.vault_gate_pub = lower_ascii(trim_ws(f[kPopPub].text));
  const std::string_view replica_host = strip_trailing_slashes(trim_ws(f[kReplicaHost].text));
  // A replica key without a replica host is dropped; a host without a key still sets replica_url,
  // with an empty key.
  if (!replica_host.empty()) {
    cfg.replica_url = base_url_from_host(replica_host);
    cfg.replica_gate_pub = std::string(trim_ws(f[kReplicaPub].text));
  }
  cfg.vault_id = Hex16(d->vault_id).str();
  cfg.agent_id = encode_hex(d->agent_id.span());
  cfg.l2 = encode_hex(d->l2.span());
  // Each enrolment gets 16 fresh random bytes as its device id, and an RNG failure is reported as
  // a bad blob.
  SecretArray<16> device;
  if (auto ok = random_bytes(device.span()); !ok) return bad_blob(fmt::format("RNG failure: {}", ok.error().debug()));
  cfg.device_id = encode_hex(device.span());
  return cfg;
}

ProxyResult<void> confirm_vault_host(std::string_view host, std::string_view replica_host) {
  // Standard input decides the mode: a terminal is asked, anything else must confirm through the
  // environment.
  if (::isatty(0) == 1) return confirm_at_terminal(host, replica_host);
  return confirm_from_env(host);
}

ProxyResult<void> enrol_into(const std::filesystem::path& config_file) {
  const std::string shown_path = path_text(config_file);
  struct stat st {};
  // stat follows symlinks, so a dangling symlink gets past it and is caught by lstat. Both checks
  // run before the prompts, so no secret is typed in vain.
  if (::stat(config_file.c_str(), &st) == 0) {
    return proxy_error_new(codes::QB_5006, fmt::format("{} already exists; delete it to re-initialize", shown_path));
  }
  if (::lstat(config_file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return proxy_error_new(codes::QB_5003, fmt::format("{} is a symlink; refusing to write through it", shown_path));
  }

  QB_TRY(auto blob, prompt_secret("Paste enrollment blob, then press Enter:"));
  QB_TRY(auto key, prompt_secret("Enrollment key:"));

  auto cfg = config_from_enrolment(blob.text(), key.text());
  // Both secrets are cleared right after use, before any error is returned.
  blob.clear();
  key.clear();
  if (!cfg) return cfg.error();

  // Serve fails over only to a replica with both an address and a key; one without a key is never
  // called, so the user is not told about it.
  const bool replica_used = !trim_ws(cfg->replica_url).empty() && !trim_ws(cfg->replica_gate_pub).empty();
  const std::string_view replica_host = replica_used ? host_of(cfg->replica_url) : std::string_view();
  QB_TRY_VOID(confirm_vault_host(host_of(cfg->vault_url), replica_host));
  // At a terminal the prompt already named the replica; the environment check covers only the main
  // host, so there the replica is printed as a warning.
  if (!replica_host.empty() && ::isatty(0) != 1) {
    write_stderr(
        fmt::format("WARNING: gate calls of this agent can fail over to the replica host '{}' named by "
                    "the blob\n",
                    sanitize_for_log(replica_host)));
  }

  // A write failure is reported as QB_5003 with the writer's own text.
  if (auto ok = write_config_atomic(config_file, *cfg); !ok) {
    return proxy_error_new(codes::QB_5003, ok.error().display());
  }

  // Every printed value except the config path goes through sanitize_for_log.
  write_stdout(fmt::format("Enrolled against vault {}\n", sanitize_for_log(cfg->vault_url)));
  if (!cfg->replica_url.empty()) write_stdout(fmt::format("Replica {}\n", sanitize_for_log(cfg->replica_url)));
  write_stdout(fmt::format("Vault ID {}\n", sanitize_for_log(cfg->vault_id)));
  write_stdout(fmt::format("Config {}\n", shown_path));
  write_stdout("Try: quorbelt-proxy ca > ca.pem   then   quorbelt-proxy serve\n");
  return {};
}

}  // namespace qb
