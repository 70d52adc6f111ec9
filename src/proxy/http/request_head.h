// The parts of a decrypted request that injection reads and rewrites, as plain values.
#pragma once

#include <optional>
#include <string>

#include "proxy/http/http_types.h"

namespace qb {

struct RequestHead {
  // The authority of an absolute- or authority-form target without its user information
  // ("host:port", IPv6 in brackets); none otherwise.
  std::optional<std::string> target_authority;
  // Path and query of an origin- or absolute-form target, fragment dropped; empty when the
  // target has none (authority or asterisk form, or an absolute URI without a path).
  std::string path_and_query;
  // As the tunnel hands them over, in the order received; a name may repeat.
  HeaderList headers;
};

}  // namespace qb
