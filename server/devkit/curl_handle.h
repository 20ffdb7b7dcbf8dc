#pragma once
// Owners of libcurl's handles, and libcurl's process-wide set-up, which has to come before the
// first handle and must not run on two threads at once.
#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace devkit {

struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

inline void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Appends one header line; false, with the list as it was, when the list could not grow.
inline bool AppendHeader(CurlList& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

}  // namespace devkit
