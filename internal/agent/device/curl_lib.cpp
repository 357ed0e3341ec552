#include "internal/agent/device/curl_lib.hpp"

#include <dlfcn.h>

#include <string>

namespace tunnel::agent::device {
namespace {

constexpr char kCurlSoname[] = "libcurl.so.4";

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& out, base::Error& err) {
  if (err) return false;
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    err = base::Error(std::string("no ") + name + " in it");
    return false;
  }
  out = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

CurlLoad OpenCurl(const char* soname) {
  // Local: libcurl's symbols stay out of the global namespace, so nothing else resolves against
  // them by accident. Now: a missing dependency shows here, not in the middle of a request.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  const auto failure = [soname](const base::Error& cause) {
    return CurlLoad{std::nullopt,
                    base::Error::Wrap(std::string("cannot load ") + soname +
                                          ", which pairing needs (is libcurl4 installed?)",
                                      cause)};
  };
  if (handle == nullptr) {
    const char* why = dlerror();
    return failure(base::Error(why != nullptr ? why : "unknown error"));
  }
  CurlLib lib;
  base::Error err;
  Resolve(handle, "curl_global_init", lib.global_init, err);
  Resolve(handle, "curl_free", lib.free, err);
  Resolve(handle, "curl_url", lib.url, err);
  Resolve(handle, "curl_url_cleanup", lib.url_cleanup, err);
  Resolve(handle, "curl_url_get", lib.url_get, err);
  Resolve(handle, "curl_url_set", lib.url_set, err);
  Resolve(handle, "curl_url_strerror", lib.url_strerror, err);
  Resolve(handle, "curl_easy_init", lib.easy_init, err);
  Resolve(handle, "curl_easy_cleanup", lib.easy_cleanup, err);
  Resolve(handle, "curl_easy_reset", lib.easy_reset, err);
  Resolve(handle, "curl_easy_setopt", lib.easy_setopt, err);
  Resolve(handle, "curl_easy_perform", lib.easy_perform, err);
  Resolve(handle, "curl_easy_strerror", lib.easy_strerror, err);
  Resolve(handle, "curl_slist_append", lib.slist_append, err);
  Resolve(handle, "curl_slist_free_all", lib.slist_free_all, err);
  if (err) {
    dlclose(handle);
    return failure(err);
  }
  // The handle is never closed: the table points into the library for the rest of the run.
  return {lib, {}};
}

const CurlLoad& Curl() {
  // Once per process, thread-safe: libcurl's global initialisation must not run twice at once.
  static const CurlLoad loaded = [] {
    CurlLoad load = OpenCurl(kCurlSoname);
    if (load.err) return load;
    if (CURLcode rc = load.lib->global_init(CURL_GLOBAL_DEFAULT)) {
      load.err =
          base::Error(std::string("cannot initialise libcurl: ") + load.lib->easy_strerror(rc));
      load.lib.reset();
    }
    return load;
  }();
  return loaded;
}

}  // namespace tunnel::agent::device
