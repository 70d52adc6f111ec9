// A request service that forwards every request unchanged to
// "https://{connect_authority}{path and query}": the tunnel's tests without a vault.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/inject/request_service.h"

namespace qb::test {

class PassThroughService final : public RequestService {
 public:
  boost::asio::awaitable<ServiceDecision> decide(IncomingRequest& req, const std::string& connect_authority) override;
};

}  // namespace qb::test
