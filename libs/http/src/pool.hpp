#pragma once
// The transfer handles of one agent. Each handle keeps its own open
// connections (libcurl's shared connection cache is not safe across
// threads), so a sender takes a whole handle and gives it back when done;
// name lookups and TLS sessions are shared by all handles of the agent.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "kel/http/agent.hpp"

namespace kel::http {
namespace detail {

struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE]{};

  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

}  // namespace detail

struct Agent::Pool {
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A handle with every option reset and its connections kept; null when
  // libcurl cannot make one.
  std::unique_ptr<detail::Handle> acquire();
  void release(std::unique_ptr<detail::Handle> handle);

  CURLSH* share = nullptr;  // null when libcurl cannot make one: nothing is shared
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex mutex;
  std::vector<std::unique_ptr<detail::Handle>> idle;
};

}  // namespace kel::http
