// libcurl, loaded when the pairing flow first needs it rather than at program start: an agent
// given a token never pairs, and mapping libcurl with its chain of dependencies (HTTP/2, IDN,
// SSH, LDAP, Kerberos...) would cost it several megabytes of resident memory for nothing.
#pragma once

#include <curl/curl.h>

#include <optional>

#include "internal/base/error.hpp"

namespace tunnel::agent::device {

// The libcurl functions the pairing client calls, resolved from one loaded copy of the library.
struct CurlLib {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

struct CurlLoad {
  std::optional<CurlLib> lib;  // set on success; the library stays loaded until the program ends
  base::Error err;
};

// The system's libcurl (soname libcurl.so.4), loaded and globally initialised on the first call;
// later calls return the same outcome. The error says what is missing; the pairing client hands it
// to its caller like any other reason a request could not be made.
const CurlLoad& Curl();

// Loads the library `soname` and resolves the table from it, without caching or initialising
// it. What Curl() does on its first call; tests use it with other libraries.
CurlLoad OpenCurl(const char* soname);

}  // namespace tunnel::agent::device
