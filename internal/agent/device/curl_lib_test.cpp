/*
 * Runs the libcurl loader against real shared libraries: through the cached, process-wide Curl()
 * for the success path, and through OpenCurl with other library names for the refusals. The first
 * test needs libcurl installed on the machine. OpenCurl caches nothing, so the refused loads leave
 * the copy that Curl() holds untouched.
 */
#include "internal/agent/device/curl_lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tunnel::agent::device {
namespace {

using testing::HasSubstr;

TEST(CurlLibTest, TheSystemLibraryResolvesEveryFunction) {
  const CurlLoad& load = Curl();
  ASSERT_TRUE(load.lib.has_value()) << load.err.Message();
  EXPECT_FALSE(load.err);
  // The table is complete, and calls land in a working libcurl.
  const CurlLib& lib = *load.lib;
  // A null entry would show only when it was first called, so each of the fifteen is checked. The
  // casts give function pointers of different types one common type to loop over.
  for (const void* fn :
       {reinterpret_cast<const void*>(lib.global_init), reinterpret_cast<const void*>(lib.free),
        reinterpret_cast<const void*>(lib.url), reinterpret_cast<const void*>(lib.url_cleanup),
        reinterpret_cast<const void*>(lib.url_get), reinterpret_cast<const void*>(lib.url_set),
        reinterpret_cast<const void*>(lib.url_strerror),
        reinterpret_cast<const void*>(lib.easy_init),
        reinterpret_cast<const void*>(lib.easy_cleanup),
        reinterpret_cast<const void*>(lib.easy_reset),
        reinterpret_cast<const void*>(lib.easy_setopt),
        reinterpret_cast<const void*>(lib.easy_perform),
        reinterpret_cast<const void*>(lib.easy_strerror),
        reinterpret_cast<const void*>(lib.slist_append),
        reinterpret_cast<const void*>(lib.slist_free_all)}) {
    EXPECT_NE(fn, nullptr);
  }
  EXPECT_STREQ(lib.easy_strerror(CURLE_OK), "No error");
  // Later calls give the same loaded copy.
  EXPECT_EQ(&*Curl().lib, &lib);
}

TEST(CurlLibTest, ALibraryThatCannotBeUsedIsRefusedWithTheReason) {
  struct Case {
    const char* soname;
    const char* reason;
  };
  for (const Case& c : {
           // Not installed: the loader's own words follow.
           Case{"libtunnel-no-such-library.so.4", "cannot open shared object file"},
           // A library, but not libcurl: the first function missing is named.
           Case{"libz.so.1", "no curl_global_init in it"},
       }) {
    SCOPED_TRACE(c.soname);
    // The two refusals share a message prefix but arise at different steps: the first name fails
    // in dlopen, the second opens and then fails at the first dlsym lookup.
    CurlLoad load = OpenCurl(c.soname);
    EXPECT_FALSE(load.lib.has_value());
    EXPECT_THAT(load.err.Message(),
                HasSubstr(std::string("cannot load ") + c.soname + ", which pairing needs"));
    EXPECT_THAT(load.err.Message(), HasSubstr(c.reason));
  }
}

}  // namespace
}  // namespace tunnel::agent::device
