#include "proxy/inject/references.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "crypto/secret.h"
#include "proxy/inject/binding.h"
#include "vault/vault_client.h"

namespace qb {
namespace {

// Returned when the rewritten head still holds a reference anywhere.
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
  // Keys view the names inside headers; HeaderNameLess decides which spellings share a group.
  std::map<std::string_view, std::size_t, HeaderNameLess> index;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    auto [it, added] = index.try_emplace(headers[i].name, groups.size());
    if (added) groups.push_back(NameGroup{headers[i].name, {}});
    groups[it->second].fields.push_back(i);
  }
  return groups;
}

// Folds A-Z only, whatever the locale; REF_SCHEME is lower case, so folded bytes compare against
// it directly.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

ProxyError not_found(std::string_view title) {
  return ProxyError{codes::QB_5032, fmt::format("'{}' not found", title)};
}

ProxyError ambiguous(std::string_view title, std::size_t n) {
  return ProxyError{codes::QB_5033, fmt::format("'{}' matched {} entries; use an exact title", title, n)};
}

// The single entry of a search reply, or the refusal for its shape.
ProxyResult<Entry> single_entry(SearchResponse reply, std::string_view title) {
  if (auto* count = std::get_if<SearchResponse::Count>(&reply.shape)) {
    if (count->count == 0) return not_found(title);
    if (count->count == 1) {
      return ProxyError{codes::QB_5038,
                        fmt::format("the vault returned a count-only reply for '{}' with no entry; cannot verify the "
                                    "destination binding or decrypt. Retry, and report this if it persists",
                                    title)};
    }
    return ambiguous(title, count->count);
  }
  // Both the list and wrapped shapes carry entries; reply is owned by value, so the one entry can
  // be moved out.
  std::vector<Entry>& entries = std::holds_alternative<SearchResponse::List>(reply.shape)
                                    ? std::get<SearchResponse::List>(reply.shape).entries
                                    : std::get<SearchResponse::Wrapped>(reply.shape).entries;
  if (entries.empty()) return not_found(title);
  if (entries.size() > 1) return ambiguous(title, entries.size());
  return std::move(entries.front());
}

}  // namespace

std::optional<std::size_t> find_vault_ref(std::string_view text) {
  const std::size_t n = REF_SCHEME.size();
  if (text.size() < n) return std::nullopt;
  // Searching only up to last keeps text[i + k] in bounds for every k below n.
  const std::size_t last = text.size() - n;  // the last index a reference can start at
  constexpr std::size_t none = std::string_view::npos;
  // Candidates are the 'q' and 'Q' bytes, each kind found by memchr once past the previous one: a
  // scan at memory speed over values that may fill a whole head.
  auto next = [&](char c, std::size_t from) -> std::size_t {
    // from passes last once the previous candidate sat at last; memchr covers last - from + 1
    // bytes, so a candidate may start at last itself.
    if (from > last) return none;
    const void* p = std::memchr(text.data() + from, c, last - from + 1);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - text.data()) : none;
  };
  std::size_t lower = next('q', 0);
  std::size_t upper = next('Q', 0);
  while (true) {
    // The nearer of the two candidates is tried first, so the earliest reference in the text is
    // the one found.
    const std::size_t i = std::min(lower, upper);
    if (i == none) return std::nullopt;
    // k starts at 1: byte i is already 'q' or 'Q', and it folds to REF_SCHEME[0].
    std::size_t k = 1;
    while (k < n && fold(text[i + k]) == REF_SCHEME[k]) ++k;
    if (k == n) return i;
    // Only the candidate just tried is advanced; the other one stays valid.
    if (i == lower)
      lower = next('q', i + 1);
    else
      upper = next('Q', i + 1);
  }
}

std::optional<VaultRef> parse_vault_ref(std::string_view text) {
  const std::size_t start = REF_SCHEME.size();
  if (text.size() < start) return std::nullopt;
  // find_first_of gives npos when no terminator follows; min turns that into text.size(), so the
  // reference runs to the end.
  const std::size_t end = std::min(text.find_first_of(REF_TERMINATORS, start), text.size());
  const std::string_view body = text.substr(start, end - start);
  // The first '/' splits the title from the field, so a field may contain '/' while a title
  // cannot.
  const std::size_t slash = body.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view title = body.substr(0, slash);
  const std::string_view field = body.substr(slash + 1);
  // "user@Title" names Title; a leading '@' belongs to the title itself.
  if (const std::size_t at = title.rfind('@'); at != std::string_view::npos && at > 0) title = title.substr(at + 1);
  if (title.empty() || field.empty()) return std::nullopt;
  return VaultRef{std::string(title), std::string(field), end};
}

boost::asio::awaitable<ProxyResult<SecretString>> resolve_vault_ref(VaultClient& vault, std::string upstream_host,
                                                                    VaultRef ref) {
  // Checks run in a fixed order — search, single entry, host binding, field label — and
  // resolve_field_value is reached only once all of them pass.
  auto search = vault.search(ref.title);
  QB_CO_TRY(auto reply, co_await std::move(search));

  QB_CO_TRY(auto entry, single_entry(std::move(reply), ref.title));
  if (!entry_matches_host(entry, upstream_host)) {
    co_return ProxyError{
        codes::QB_5037,
        fmt::format("credential '{}' is not bound to destination '{}'; refusing to inject", ref.title, upstream_host)};
  }

  const Field* found = nullptr;
  // An entry without data ends as field not found.
  if (entry.data) {
    for (const Field& f : entry.data->fields) {
      // The first label that matches wins; later fields with the same label are ignored.
      if (iequals_ascii(f.label, ref.field)) {
        found = &f;
        break;
      }
    }
  }
  if (!found) co_return ProxyError{codes::QB_5034, fmt::format("field '{}' not found in entry", ref.field)};

  auto task = resolve_field_value(vault, *found);
  co_return co_await std::move(task);
}

boost::asio::awaitable<ProxyResult<SecretString>> substitute_text(VaultClient& vault, std::string upstream_host,
                                                                  std::string text) {
  // Held as a SecretString throughout, since the resolved values are appended into it.
  SecretString out;
  std::string_view rest = text;
  // count rises before each search, so at most MAX_REFS_PER_TEXT references are resolved; with 17,
  // the 17th stays in the text and the leftover check refuses it.
  for (std::size_t count = 0; count < MAX_REFS_PER_TEXT;) {
    ++count;
    const std::optional<std::size_t> pos = find_vault_ref(rest);
    if (!pos) break;
    out.append(rest.substr(0, *pos));
    // rest now starts at the scheme, as parse_vault_ref requires.
    rest.remove_prefix(*pos);

    std::optional<VaultRef> ref = parse_vault_ref(rest);
    if (!ref) {
      // A malformed reference is kept with everything after it, later references included.
      out.append(rest);
      co_return std::move(out);
    }
    // end is saved before ref is moved into the call.
    const std::size_t end = ref->end;
    auto task = resolve_vault_ref(vault, upstream_host, std::move(*ref));
    QB_CO_TRY(auto value, co_await std::move(task));
    out.append(value);
    // rest views text, which the coroutine owns by value, so the view stays valid across each
    // await.
    rest.remove_prefix(end);
  }
  out.append(rest);
  co_return std::move(out);
}

bool request_has_vault_ref(const RequestHead& head) {
  for (const HeaderField& f : head.headers.fields()) {
    // Raw values are scanned, including those not visible text.
    if (has_vault_ref(f.value)) return true;
  }
  return has_vault_ref(head.path_and_query);
}

boost::asio::awaitable<ProxyResult<void>> inject_references(VaultClient& vault, std::string upstream_host,
                                                            RequestHead& head) {
  std::vector<HeaderField>& fields = head.headers.fields();
  // Group indices refer to fields as it is now and stay valid until fields is reassigned.
  std::vector<NameGroup> groups = group_by_name(fields);
  // The names rewritten, in order, each with its substituted values.
  std::vector<std::size_t> rewritten;
  std::vector<std::vector<SecretString>> replaced;

  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Most names carry no reference at all: those are passed over without copying their values.
    bool raw_ref = false;
    for (std::size_t i : groups[g].fields) raw_ref = raw_ref || has_vault_ref(fields[i].value);
    if (!raw_ref) continue;
    std::vector<std::string> values;
    for (std::size_t i : groups[g].fields)
      if (is_visible_text(fields[i].value)) values.push_back(fields[i].value);
    bool any_ref = false;
    for (const std::string& v : values) any_ref = any_ref || has_vault_ref(v);
    if (!any_ref) continue;

    std::vector<SecretString> results;
    results.reserve(values.size());
    for (std::string& v : values) {
      auto task = substitute_text(vault, upstream_host, std::move(v));
      // Any failed reference ends the call before fields is touched.
      QB_CO_TRY(auto r, co_await std::move(task));
      results.push_back(std::move(r));
    }
    for (const SecretString& r : results) {
      // The resolved text is validated as a header value only after substitution.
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
    // Every field of a rewritten name is dropped, non-text values too, and its results are
    // appended after all kept fields.
    std::vector<bool> drop(fields.size(), false);
    for (std::size_t g : rewritten)
      for (std::size_t i : groups[g].fields) drop[i] = true;
    std::vector<HeaderField> kept;
    kept.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(fields[i]));
    for (std::size_t k = 0; k < rewritten.size(); ++k) {
      for (const SecretString& r : replaced[k]) {
        HeaderField field{groups[rewritten[k]].name, {}, true};
        field.value.assign(r.view());
        kept.push_back(std::move(field));
      }
    }
    fields = std::move(kept);
  }

  // Anything left — a malformed reference, one past the limit, a non-text value, or the path and
  // query — refuses the request.
  if (request_has_vault_ref(head)) co_return leftover_error();
  co_return ProxyResult<void>{};
}

}  // namespace qb
