// The hook the tunnel hands each request to, and the request service of "serve": the Host check,
// reference or URL-match injection through the vault client, then forwarding; refusals become
// plain-text responses with one log line.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/errors.h"
#include "core/result.h"
#include "proxy/http/http_types.h"
#include "proxy/http/request_head.h"

namespace qb {

class VaultClient;

// What the request service decides for one request: forward it, or answer it here.
using ServiceDecision = std::variant<ForwardRequest, ProxyResponse>;

// The per-request hook. connect_authority is the tunnel's, the only form in which the CONNECT
// target reaches the service. Never fails: refusals are responses.
class RequestService {
 public:
  virtual ~RequestService() = default;
  virtual boost::asio::awaitable<ServiceDecision> decide(IncomingRequest& req,
                                                         const std::string& connect_authority) = 0;
};

// Why a request is not forwarded: the error it is answered with and its one log line.
struct Refusal {
  ProxyError error;
  std::string log_line;  // "\n" included
};

// The answer to a refused request: a 502 with the error's text. The caller writes the log line.
ProxyResponse refusal_response(const Refusal& refusal);

// The Host check alone. A request with more than one Host header, or one whose Host value is
// empty or not visible text, is refused too, so that a second Host can never steer an injected
// credential past the check.
Result<void, Refusal> check_request_host(const RequestHead& head, std::string_view connect_authority);

// The whole decision for one request, before forwarding: the Host check, then references or URL
// match. lookup_url is "https://", the connect_authority and the path without the query ("/"
// when empty); log_url is its sanitised form. head is rewritten in place and must outlive the
// task; vault calls are made one at a time, in order. Success: forward the rewritten head.
boost::asio::awaitable<Result<void, Refusal>> inject_request(VaultClient& vault, std::string connect_authority,
                                                             std::string lookup_url, std::string log_url,
                                                             RequestHead& head);

class VaultRequestService final : public RequestService {
 public:
  explicit VaultRequestService(std::shared_ptr<VaultClient> vault) : vault_(std::move(vault)) {}
  boost::asio::awaitable<ServiceDecision> decide(IncomingRequest& req, const std::string& connect_authority) override;

 private:
  std::shared_ptr<VaultClient> vault_;
};

}  // namespace qb
