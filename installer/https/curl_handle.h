// Owners of libcurl's handles: an easy handle and the header list it sends.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace https {

// One easy handle; cleaned up on destruction.
class CurlEasy {
 public:
  CurlEasy() : handle_(curl_easy_init()) {}
  explicit operator bool() const { return handle_ != nullptr; }
  CURL* get() const { return handle_.get(); }

 private:
  struct Cleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  std::unique_ptr<CURL, Cleanup> handle_;
};

// A request's header list; freed on destruction. Keep it alive for the transfer.
class CurlHeaderList {
 public:
  // False when libcurl could not allocate the entry.
  bool append(const std::string& header) {
    curl_slist* extended = curl_slist_append(list_.get(), header.c_str());
    if (extended == nullptr) return false;
    list_.release();
    list_.reset(extended);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  struct Free {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, Free> list_;
};

}  // namespace https
