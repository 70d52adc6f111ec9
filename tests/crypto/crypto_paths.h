// Crypto tests run twice: on the fast path (digest states, curve arithmetic) and on the provider
// path FIPS mode takes.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "crypto/primitives.h"

namespace qb::test {

enum class CryptoPath { fast, provider };

inline constexpr CryptoPath kBothCryptoPaths[] = {CryptoPath::fast, CryptoPath::provider};

inline std::string crypto_path_name(const ::testing::TestParamInfo<CryptoPath>& info) {
  return info.param == CryptoPath::provider ? "provider" : "fast";
}

inline void PrintTo(CryptoPath path, std::ostream* os) { *os << (path == CryptoPath::provider ? "provider" : "fast"); }

// Puts the process on a path for one scope and back on the fast one after it.
class ScopedCryptoPath {
 public:
  explicit ScopedCryptoPath(CryptoPath path) { detail::force_provider_path(path == CryptoPath::provider); }
  ~ScopedCryptoPath() { detail::force_provider_path(false); }
  ScopedCryptoPath(const ScopedCryptoPath&) = delete;
  ScopedCryptoPath& operator=(const ScopedCryptoPath&) = delete;
};

// A fixture whose parameter is the path each test runs on.
class CryptoPathTest : public ::testing::TestWithParam<CryptoPath> {
 private:
  ScopedCryptoPath path_{GetParam()};
};

}  // namespace qb::test
