#pragma once
// The libcurl functions the HTTP client calls, looked up in libcurl.so.4 when the first transfer
// needs them: a program that makes no transfer maps neither curl nor the TLS, LDAP, SSH and IDN
// libraries it brings along. curl's headers still give the types and constants.

#include <curl/curl.h>

#include "base/result.h"

namespace mivra {

struct CurlFunctions {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
};

// libcurl, loaded and initialised once for the whole process (from any thread) and kept until it
// ends. When it cannot be loaded, the error says why, and every later call says the same.
Result<const CurlFunctions*> curl_functions();

}  // namespace mivra
