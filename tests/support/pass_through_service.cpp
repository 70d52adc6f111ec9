/*
 * Turns an incoming request into a forward decision by moving its method, headers and body out,
 * copying its version and taking both URLs from request_urls over the parsed target and the
 * CONNECT authority; it never refuses a request.
 */
#include "support/pass_through_service.h"

#include <utility>

#include "proxy/http/authority.h"

namespace qb::test {

boost::asio::awaitable<ServiceDecision> PassThroughService::decide(IncomingRequest& req,
                                                                   const std::string& connect_authority) {
  RequestUrls urls = request_urls(req.parsed, connect_authority);
  ForwardRequest f;
  f.method = std::move(req.method);
  f.version = req.version;
  f.headers = std::move(req.headers);
  f.body = std::move(req.body);
  f.upstream_url = std::move(urls.upstream_url);
  f.log_url = std::move(urls.log_url);
  co_return ServiceDecision(std::move(f));
}

}  // namespace qb::test
