// The deadlines of a streamed body: a body wrapped so that its reads fail once it stalls or runs
// too long.
#pragma once

#include <memory>

#include "proxy/http/http_types.h"
#include "proxy/limits.h"

namespace qb {

class ManualClock;

// The idle limit runs only while a read waits for bytes; the absolute limit counts from the
// wrapping. Either one failing aborts the inner body and fails the read with QB-5072 or QB-5073.
// Time is the steady clock's, or the manual clock's a test hands in.
std::unique_ptr<BodyReader> deadline_body_new(std::unique_ptr<BodyReader> inner, BodyTimeouts timeouts = {},
                                              ManualClock* clock = nullptr);

}  // namespace qb
