// Owners for libcurl's objects, in the family of core/unique_ptr.h: UniquePtr<CURL>,
// UniquePtr<CURLU>, UniquePtr<curl_slist>, and CurlText for a string curl allocated. Included
// before any curl header: CURL_STRICTER gives the easy handle a type of its own (void
// otherwise), which its deleter needs.
#pragma once

#if defined(CURLINC_CURL_H) && !defined(CURL_STRICTER)
#error "vault/curl_ptr.h comes before <curl/curl.h>"
#endif
#ifndef CURL_STRICTER
#define CURL_STRICTER
#endif

#include <curl/curl.h>

#include <memory>

#include "core/unique_ptr.h"

namespace qb {

QB_MAKE_DELETER(CURL, curl_easy_cleanup)
QB_MAKE_DELETER(CURLU, curl_url_cleanup)
QB_MAKE_DELETER(curl_slist, curl_slist_free_all)

// A string curl allocated (curl_free). Its own type, not UniquePtr<char>: the text is not a curl
// object.
struct CurlFree {
  void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

}  // namespace qb
