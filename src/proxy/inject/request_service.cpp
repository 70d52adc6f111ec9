#include "proxy/inject/request_service.h"

#include "core/log_sink.h"
#include "proxy/http/authority.h"
#include "proxy/inject/inject.h"

namespace qb {

namespace asio = boost::asio;

asio::awaitable<ServiceDecision> VaultRequestService::decide(IncomingRequest& req,
                                                             const std::string& connect_authority) {
  RequestUrls urls = request_urls(req.parsed, connect_authority);

  RequestHead head;
  // A CONNECT inside the tunnel names its target in authority form; it is checked like any other.
  if (req.parsed.form == TargetForm::Absolute || req.parsed.form == TargetForm::Authority) {
    head.target_authority = std::string(req.parsed.host_port());
  }
  if (req.parsed.form == TargetForm::Origin || req.parsed.form == TargetForm::Absolute) {
    head.path_and_query = req.parsed.path_and_query;
  }
  // Whole fields, moved and moved back: a value that carries a credential keeps its wipe.
  head.headers = std::move(req.headers);

  auto task = inject_request(*vault_, connect_authority, urls.lookup_url, urls.log_url, head);
  Result<void, Refusal> injected = co_await std::move(task);
  if (!injected) {
    log_line(injected.error().log_line);
    co_return ServiceDecision(refusal_response(injected.error()));
  }

  ForwardRequest f;
  f.method = std::move(req.method);
  f.version = req.version;
  f.headers = std::move(head.headers);
  f.body = std::move(req.body);
  f.upstream_url = std::move(urls.upstream_url);
  f.log_url = std::move(urls.log_url);
  co_return ServiceDecision(std::move(f));
}

}  // namespace qb
