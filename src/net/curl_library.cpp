/*
 * Opens libcurl with dlopen and fills a table of function pointers through which the HTTP code
 * makes its calls. loadCurlLibrary builds the table for a given library name; curlLibrary runs it
 * once, calls global_init through the new table, and hands callers a pointer to the one stored
 * result. A failure is stored as well, so later calls return the same error without another
 * attempt.
 */
#include "net/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace korva::net {
namespace {

template <typename Function>
bool resolve(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

}  // namespace

Result<CurlLibrary> loadCurlLibrary(const char* soname) {
  // Lazy binding: most of what libcurl and its libraries export is never called here.
  void* library = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (!library) return fail(errorf("loading libcurl: {}", dlerror()));
  CurlLibrary api{};
  const char* missing = nullptr;
  // Only the first missing name is kept: once it is set, the remaining lookups are skipped and the
  // error names that one.
  auto need = [&](const char* name, auto& out) {
    if (!missing && !resolve(library, name, out)) missing = name;
  };
  need("curl_global_init", api.global_init);
  need("curl_easy_init", api.easy_init);
  need("curl_easy_cleanup", api.easy_cleanup);
  need("curl_easy_reset", api.easy_reset);
  need("curl_easy_setopt", api.easy_setopt);
  need("curl_easy_getinfo", api.easy_getinfo);
  need("curl_easy_perform", api.easy_perform);
  need("curl_easy_strerror", api.easy_strerror);
  need("curl_slist_append", api.slist_append);
  need("curl_slist_free_all", api.slist_free_all);
  need("curl_url", api.url);
  need("curl_url_cleanup", api.url_cleanup);
  need("curl_url_set", api.url_set);
  need("curl_url_get", api.url_get);
  need("curl_free", api.free);
  need("curl_share_init", api.share_init);
  need("curl_share_setopt", api.share_setopt);
  if (missing) {
    dlclose(library);
    return fail(errorf("loading libcurl: {} has no {}", soname, missing));
  }
  // The library stays loaded for the life of the process.
  return api;
}

Result<const CurlLibrary*> curlLibrary() {
  static std::once_flag once;
  static Result<CurlLibrary> loaded = fail(errorf("loading libcurl: not attempted"));
  // Threads arriving during the first call wait here; afterwards loaded is only read, so it needs
  // no lock.
  std::call_once(once, [] {
    loaded = loadCurlLibrary("libcurl.so.4");
    if (loaded) {
      if (CURLcode code = loaded->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        loaded = fail(errorf("loading libcurl: initialisation failed ({})", static_cast<int>(code)));
    }
  });
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace korva::net
