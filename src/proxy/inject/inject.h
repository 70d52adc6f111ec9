// One request's road before forwarding: the Host check against the CONNECT target, the scan for
// vault references, their replacement in header values (or URL-match injection when there are
// none), and the refusal of anything left unresolved.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/errors.h"
#include "core/result.h"
#include "proxy/http/http_types.h"
#include "proxy/http/request_head.h"

namespace qb {

class VaultClient;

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

// Header substitution for the reference road, then the leftover check. upstream_host is the
// CONNECT host as split_authority gives it.
boost::asio::awaitable<ProxyResult<void>> inject_references(VaultClient& vault, std::string upstream_host,
                                                            RequestHead& head);

// True when any raw header value, or the path and query, holds "quorbelt://" (any ASCII case).
bool request_has_vault_ref(const RequestHead& head);

// The whole decision for one request, before forwarding: the Host check, then references or URL
// match. lookup_url is "https://", the connect_authority and the path without the query ("/"
// when empty); log_url is its sanitised form. head is rewritten in place and must outlive the
// task; vault calls are made one at a time, in order. Success: forward the rewritten head.
boost::asio::awaitable<Result<void, Refusal>> inject_request(VaultClient& vault, std::string connect_authority,
                                                             std::string lookup_url, std::string log_url,
                                                             RequestHead& head);

}  // namespace qb
