#include "base/curl_functions.h"

#include <dlfcn.h>

#include <string>

namespace mivra {

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

Error load_error(const std::string& reason) { return Error{"cannot load libcurl: " + reason}; }

// The loader's own account of its last failure.
Error loader_error() {
  const char* reason = dlerror();
  return load_error(reason ? reason : kLibraryName);
}

template <class Function>
bool look_up(void* library, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(dlsym(library, name));
  return slot != nullptr;
}

Result<CurlFunctions> load() {
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return loader_error();
  CurlFunctions f{};
  decltype(&::curl_global_init) global_init = nullptr;
  const bool complete = look_up(library, "curl_global_init", global_init) &&
                        look_up(library, "curl_easy_init", f.easy_init) &&
                        look_up(library, "curl_easy_setopt", f.easy_setopt) &&
                        look_up(library, "curl_easy_getinfo", f.easy_getinfo) &&
                        look_up(library, "curl_easy_cleanup", f.easy_cleanup) &&
                        look_up(library, "curl_easy_strerror", f.easy_strerror) &&
                        look_up(library, "curl_slist_append", f.slist_append) &&
                        look_up(library, "curl_slist_free_all", f.slist_free_all) &&
                        look_up(library, "curl_multi_init", f.multi_init) &&
                        look_up(library, "curl_multi_add_handle", f.multi_add_handle) &&
                        look_up(library, "curl_multi_remove_handle", f.multi_remove_handle) &&
                        look_up(library, "curl_multi_cleanup", f.multi_cleanup) &&
                        look_up(library, "curl_multi_poll", f.multi_poll) &&
                        look_up(library, "curl_multi_wakeup", f.multi_wakeup) &&
                        look_up(library, "curl_multi_perform", f.multi_perform) &&
                        look_up(library, "curl_multi_info_read", f.multi_info_read);
  if (!complete) return loader_error();
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return load_error("curl_global_init failed");
  return f;
}

}  // namespace

Result<const CurlFunctions*> curl_functions() {
  // The first caller loads; callers on other threads meanwhile wait for it.
  static const Result<CurlFunctions> loaded = load();
  if (!loaded.ok()) return Error{loaded.error()};
  return &loaded.value();
}

}  // namespace mivra
