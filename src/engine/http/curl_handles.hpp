#pragma once

#include "base/c_deleter.hpp"

#include <curl/curl.h>

#include <memory>

namespace brisklane::engine {

// Owners of libcurl's handles: each frees its handle with the function libcurl gives for it.
using CurlEasy = std::unique_ptr<CURL, CDeleter<curl_easy_cleanup>>;
using CurlMulti = std::unique_ptr<CURLM, CDeleter<curl_multi_cleanup>>;
using CurlShare = std::unique_ptr<CURLSH, CDeleter<curl_share_cleanup>>;
using CurlHeaders = std::unique_ptr<curl_slist, CDeleter<curl_slist_free_all>>;
using CurlUrl = std::unique_ptr<CURLU, CDeleter<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, CDeleter<curl_free>>;

} // namespace brisklane::engine
