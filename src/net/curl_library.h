// libcurl, loaded when the first request is made rather than when the program starts: most commands make
// no request, and linking libcurl costs every start-up the loading of TLS, Kerberos, LDAP and IDN
// libraries. Only the net/ sources that drive libcurl include this header.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace korva::net {

// The libcurl functions the HTTP client uses, resolved from the loaded library.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
};

// Loads the library named soname and resolves every function, or says which part failed.
Result<CurlLibrary> loadCurlLibrary(const char* soname);

// The process's libcurl ("libcurl.so.4"), loaded and globally initialised on first use.
Result<const CurlLibrary*> curlLibrary();

}  // namespace korva::net
