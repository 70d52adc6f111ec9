/*
 * Serves each request the tunnel hands over: decide builds a RequestHead from the parsed request,
 * runs the Host check and the injection through the vault client, and either forwards the
 * rewritten request or answers it with a refusal. The helpers compare Host with the CONNECT target
 * and route to reference substitution or URL-match injection, folding any failure into a Refusal
 * with one log line.
 */
#include "proxy/inject/request_service.h"

#include <utility>

#include <fmt/format.h>

#include "core/log_sink.h"
#include "core/text.h"
#include "proxy/http/authority.h"
#include "proxy/inject/references.h"
#include "proxy/inject/url_match.h"

namespace qb {

namespace asio = boost::asio;

namespace {

// Both hosts are sanitised for the log line; the client-facing error text names neither.
Refusal host_refusal(std::string_view request_host, std::string_view connect_authority) {
  return Refusal{ProxyError{codes::QB_5070, "request Host does not match CONNECT target"},
                 fmt::format("{}: request Host {} does not match CONNECT target {}\n", codes::QB_5070,
                             sanitize_for_log(request_host), sanitize_for_log(connect_authority))};
}

// log_url is expected already sanitised; only the error text is sanitised here.
Refusal injection_refusal(ProxyError e, std::string_view log_url) {
  std::string line = fmt::format("{}: injection failed for {}\n", sanitize_for_log(e.display()), log_url);
  return Refusal{std::move(e), std::move(line)};
}

}  // namespace

ProxyResponse refusal_response(const Refusal& refusal) {
  return static_error_response(502, sanitize_for_log(refusal.error.display()));
}

Result<void, Refusal> check_request_host(const RequestHead& head, std::string_view connect_authority) {
  const HeaderField* host_header = nullptr;
  for (const HeaderField& f : head.headers.fields()) {
    if (!iequals_ascii(f.name, "host")) continue;
    // A duplicate Host refuses at once, reporting the first one's host.
    if (host_header) return host_refusal(split_authority(host_header->value).host, connect_authority);
    host_header = &f;
  }

  std::string request_host;
  if (host_header) {
    if (host_header->value.empty() || !is_visible_text(host_header->value)) {
      return host_refusal(host_header->value, connect_authority);
    }
    request_host = split_authority(host_header->value).host;
    if (request_host.empty()) return host_refusal(request_host, connect_authority);
  } else if (head.target_authority) {
    request_host = split_authority(*head.target_authority).host;
    // A target whose host splits out empty passes without comparison.
    if (request_host.empty()) return {};
  } else {
    return {};
  }

  // Only hosts are compared, ignoring ASCII case.
  if (!iequals_ascii(request_host, split_authority(connect_authority).host)) {
    return host_refusal(request_host, connect_authority);
  }
  return {};
}

boost::asio::awaitable<Result<void, Refusal>> inject_request(VaultClient& vault, std::string connect_authority,
                                                             std::string lookup_url, std::string log_url,
                                                             RequestHead& head) {
  // The Host check runs before any vault call, so a mismatched request never reaches the vault.
  QB_CO_TRY_VOID(check_request_host(head, connect_authority));

  ProxyResult<void> injected;
  // A reference anywhere in the head chooses the reference road, and URL matching is then never
  // tried.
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

asio::awaitable<ServiceDecision> VaultRequestService::decide(IncomingRequest& req,
                                                             const std::string& connect_authority) {
  // Computed from req.parsed before the headers are moved out of req.
  RequestUrls urls = request_urls(req.parsed, connect_authority);

  RequestHead head;
  // A CONNECT inside the tunnel names its target in authority form; it is checked like any other.
  if (req.parsed.form == TargetForm::Absolute || req.parsed.form == TargetForm::Authority) {
    head.target_authority = std::string(req.parsed.host_port());
  }
  // Authority-form targets leave path_and_query empty, so no reference can be found there.
  if (req.parsed.form == TargetForm::Origin || req.parsed.form == TargetForm::Absolute) {
    head.path_and_query = req.parsed.path_and_query;
  }
  // Whole fields, moved and moved back: a value that carries a credential keeps its wipe.
  head.headers = std::move(req.headers);

  auto task = inject_request(*vault_, connect_authority, urls.lookup_url, urls.log_url, head);
  Result<void, Refusal> injected = co_await std::move(task);
  if (!injected) {
    // The log line is written here, since refusal_response only builds the response.
    log_line(injected.error().log_line);
    co_return ServiceDecision(refusal_response(injected.error()));
  }

  ForwardRequest f;
  f.method = std::move(req.method);
  f.version = req.version;
  // The headers come from head, rewritten; the method, version and body come from req unchanged.
  f.headers = std::move(head.headers);
  f.body = std::move(req.body);
  f.upstream_url = std::move(urls.upstream_url);
  f.log_url = std::move(urls.log_url);
  co_return ServiceDecision(std::move(f));
}

}  // namespace qb
