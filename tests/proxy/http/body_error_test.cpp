#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "proxy/http/http_types.h"

namespace qb {
namespace {

// The error that reports a body failure quotes it: a limit with its code, a failed read or write
// as its words alone, never with a code in front.
TEST(BodyError, QuotedWithItsCodeOnlyWhenALimitPassed) {
  struct Case {
    ProxyError error;
    const char* text;
  };
  const Case cases[] = {
      {ProxyError(codes::QB_5072, "idle"), "QB-5072: idle"},
      {ProxyError(codes::QB_5073, ""), "QB-5073: "},
      {transfer_error(codes::QB_5070, "connection closed"), "connection closed"},
      {transfer_error(codes::QB_5071, "QB-5070: quoted words stay as they are"),
       "QB-5070: quoted words stay as they are"},
      {transfer_error(codes::QB_5070, ""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.quoted(), c.text);
}

}  // namespace
}  // namespace qb
