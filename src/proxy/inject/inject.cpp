/*
 * Decides, for one request inside a CONNECT tunnel, whether it may be forwarded, and rewrites its
 * headers in place first. inject_request runs check_request_host, then picks one road. When any
 * header value or the path and query holds a reference, inject_references substitutes header
 * values name by name and refuses whatever is left over. Otherwise inject_by_url_match asks the
 * vault by URL. A failure on either road is folded into a Refusal carrying the error and one
 * sanitised log line, which refusal_response turns into a 502.
 */
#include "proxy/inject/inject.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "crypto/secret.h"
#include "proxy/http/authority.h"
#include "proxy/inject/references.h"
#include "proxy/inject/url_match.h"
#include "vault/vault_client.h"

namespace qb {
namespace {

// Both hosts are sanitised before they enter the log line; the error text the client sees names
// neither.
Refusal host_refusal(std::string_view request_host, std::string_view connect_authority) {
  return Refusal{ProxyError{codes::QB_5070, "request Host does not match CONNECT target"},
                 fmt::format("{}: request Host {} does not match CONNECT target {}\n", codes::QB_5070,
                             sanitize_for_log(request_host), sanitize_for_log(connect_authority))};
}

// Only the error's display text is sanitised here; log_url goes in as given, so callers pass its
// already sanitised form.
Refusal injection_refusal(ProxyError e, std::string_view log_url) {
  std::string line = fmt::format("{}: injection failed for {}\n", sanitize_for_log(e.display()), log_url);
  return Refusal{std::move(e), std::move(line)};
}

// Reached when a reference survives substitution: a malformed one, one past the per-text limit,
// one in a value skipped as not visible text, or one in the path and query.
ProxyError leftover_error() {
  return ProxyError{codes::QB_5030, "an unresolvable quorbelt:// reference remained; refusing to forward it upstream"};
}

// One header name as the request first spells it, and where its fields are.
struct NameGroup {
  std::string name;
  std::vector<std::size_t> fields;
};

// The distinct names in first-seen order, built in one pass (a set of names, not a scan of every
// earlier name for each field).
std::vector<NameGroup> group_by_name(const std::vector<HeaderField>& headers) {
  std::vector<NameGroup> groups;
  // The keys are views into the headers' names, so headers must not change while index lives;
  // HeaderNameLess decides which spellings count as one name.
  std::map<std::string_view, std::size_t, HeaderNameLess> index;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // try_emplace stores the next group index only for a name not yet seen; either way the field's
    // index joins that name's group.
    auto [it, added] = index.try_emplace(headers[i].name, groups.size());
    if (added) groups.push_back(NameGroup{headers[i].name, {}});
    groups[it->second].fields.push_back(i);
  }
  return groups;
}

}  // namespace

ProxyResponse refusal_response(const Refusal& refusal) {
  // The status is 502 whatever the error code; only the sanitised display text goes into the body.
  return static_error_response(502, sanitize_for_log(refusal.error.display()));
}

Result<void, Refusal> check_request_host(const RequestHead& head, std::string_view connect_authority) {
  const HeaderField* host_header = nullptr;
  for (const HeaderField& f : head.headers.fields()) {
    if (!iequals_ascii(f.name, "host")) continue;
    // A second Host field refuses at once; the log line reports the host of the first one.
    if (host_header) return host_refusal(split_authority(host_header->value).host, connect_authority);
    host_header = &f;
  }

  std::string request_host;
  if (host_header) {
    // Checked before splitting: an empty or non-visible value is refused with the raw value, which
    // host_refusal sanitises.
    if (host_header->value.empty() || !is_visible_text(host_header->value)) {
      return host_refusal(host_header->value, connect_authority);
    }
    request_host = split_authority(host_header->value).host;
    // A value whose host part splits out empty is refused rather than compared.
    if (request_host.empty()) return host_refusal(request_host, connect_authority);
  } else if (head.target_authority) {
    request_host = split_authority(*head.target_authority).host;
    if (request_host.empty()) return {};
  } else {
    return {};
  }

  // Only the hosts as split_authority gives them are compared, ignoring ASCII case.
  if (!iequals_ascii(request_host, split_authority(connect_authority).host)) {
    return host_refusal(request_host, connect_authority);
  }
  return {};
}

// Raw values are scanned, non-text ones too, although those are never substituted. The path and
// query is never rewritten, so a reference there always ends in the leftover refusal.
bool request_has_vault_ref(const RequestHead& head) {
  for (const HeaderField& f : head.headers.fields()) {
    if (has_vault_ref(f.value)) return true;
  }
  return has_vault_ref(head.path_and_query);
}

// Two phases: every name with a reference is substituted and validated while fields stay
// untouched, so any error leaves the header list as it was; then the list is rebuilt once.
boost::asio::awaitable<ProxyResult<void>> inject_references(VaultClient& vault, std::string upstream_host,
                                                            RequestHead& head) {
  std::vector<HeaderField>& fields = head.headers.fields();
  // The groups hold indices into fields and stay valid only until fields is reassigned below.
  std::vector<NameGroup> groups = group_by_name(fields);
  // The names rewritten, in order, each with its substituted values.
  std::vector<std::size_t> rewritten;
  // replaced[k] belongs to groups[rewritten[k]]; the two vectors always grow together.
  std::vector<std::vector<SecretString>> replaced;

  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Most names carry no reference at all: those are passed over without copying their values.
    bool raw_ref = false;
    for (std::size_t i : groups[g].fields) raw_ref = raw_ref || has_vault_ref(fields[i].value);
    if (!raw_ref) continue;
    // Only visible-text values are copied; a name whose references sit only in non-text values is
    // skipped and left to the leftover check.
    std::vector<std::string> values;
    for (std::size_t i : groups[g].fields)
      if (is_visible_text(fields[i].value)) values.push_back(fields[i].value);
    bool any_ref = false;
    for (const std::string& v : values) any_ref = any_ref || has_vault_ref(v);
    if (!any_ref) continue;

    std::vector<SecretString> results;
    results.reserve(values.size());
    for (std::string& v : values) {
      // Each value is moved into its own call and awaited before the next, so vault calls stay one
      // at a time.
      auto task = substitute_text(vault, upstream_host, std::move(v));
      // The first reference that fails to resolve ends the whole injection with its error.
      QB_CO_TRY(auto r, co_await std::move(task));
      results.push_back(std::move(r));
    }
    for (const SecretString& r : results) {
      // Checked after substitution, since a resolved secret may hold bytes that
      // is_valid_header_value rejects.
      if (!is_valid_header_value(r)) {
        co_return ProxyError{codes::QB_5036, "injected value not a valid header: failed to parse header value"};
      }
    }
    rewritten.push_back(g);
    replaced.push_back(std::move(results));
  }

  // Every value of a rewritten name goes (its non-text values too); the results follow the other
  // fields, name after name, as if each name had been removed and appended in turn.
  if (!rewritten.empty()) {
    // Example: fields A, R, B, r, where R and r form one rewritten name, become A, B, R', R'' —
    // the others keep their order and the new values follow under the first spelling.
    std::vector<bool> drop(fields.size(), false);
    for (std::size_t g : rewritten)
      for (std::size_t i : groups[g].fields) drop[i] = true;
    std::vector<HeaderField> kept;
    kept.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(fields[i]));
    for (std::size_t k = 0; k < rewritten.size(); ++k) {
      for (const SecretString& r : replaced[k]) {
        // The same three-argument form set_header_value uses for injected credentials, under the
        // name as first spelled.
        HeaderField field{groups[rewritten[k]].name, {}, true};
        // Assigned from the secret's view, so no temporary std::string holds the credential.
        field.value.assign(r.view());
        kept.push_back(std::move(field));
      }
    }
    fields = std::move(kept);
  }

  // The whole rewritten head is scanned again, path and query included.
  if (request_has_vault_ref(head)) co_return leftover_error();
  co_return ProxyResult<void>{};
}

boost::asio::awaitable<Result<void, Refusal>> inject_request(VaultClient& vault, std::string connect_authority,
                                                             std::string lookup_url, std::string log_url,
                                                             RequestHead& head) {
  QB_CO_TRY_VOID(check_request_host(head, connect_authority));

  ProxyResult<void> injected;
  if (request_has_vault_ref(head)) {
    auto task = inject_references(vault, split_authority(connect_authority).host, head);
    injected = co_await std::move(task);
  } else {
    auto task = inject_by_url_match(vault, std::move(lookup_url), head.headers.fields());
    injected = co_await std::move(task);
  }
  if (!injected) co_return injection_refusal(injected.error(), log_url);
  co_return Result<void, Refusal>{};
}

}  // namespace qb
