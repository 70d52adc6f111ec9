// The one family of owning pointers for objects a C library hands out: UniquePtr<T> frees its
// object with the one free function of T, on every path. Each type gets its deleter once, in the
// header of its library (crypto/openssl_ptr.h, vault/curl_ptr.h, and the system's own below); a
// type without one does not compile, so no call site picks a free function of its own.
#pragma once

#include <netdb.h>

#include <memory>

namespace qb {

namespace detail {
template <class T>
struct Deleter;
}  // namespace detail

template <class T>
using UniquePtr = std::unique_ptr<T, detail::Deleter<T>>;

// Gives `type` its deleter; used at namespace qb scope.
#define QB_MAKE_DELETER(type, free_fn)                      \
  namespace detail {                                        \
  template <>                                               \
  struct Deleter<type> {                                    \
    void operator()(type* p) const noexcept { free_fn(p); } \
  };                                                        \
  }

// The list getaddrinfo returns.
QB_MAKE_DELETER(addrinfo, ::freeaddrinfo)

}  // namespace qb
