/*
 * Lends out libcurl handles and takes them back, so that one sender at a time uses a handle and
 * its connections. The idle list has its own mutex, while the shared lookups and TLS sessions are
 * guarded by locks that libcurl takes through the callbacks here.
 */
#include "pool.hpp"

namespace kel::http {
namespace detail {
namespace {

// Handles kept for reuse; beyond this many idle ones the extras are closed.
constexpr std::size_t kMaxIdleHandles = 32;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each kind of shared data has its own mutex, so a name lookup does not hold up a TLS session.
// Read access locks exclusively as well.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Agent::Pool*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Agent::Pool*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace

Handle::Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}

Handle::~Handle() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

}  // namespace detail

Agent::Pool::Pool() {
  detail::global_init_once();
  share = curl_share_init();
  if (share == nullptr) return;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &detail::share_lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &detail::share_unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Agent::Pool::~Pool() {
  idle.clear();  // the handles first: a share still in use cannot be cleaned up
  if (share != nullptr) curl_share_cleanup(share);
}

std::unique_ptr<detail::Handle> Agent::Pool::acquire() {
  std::unique_ptr<detail::Handle> handle;
  {
    std::lock_guard lock(mutex);
    if (!idle.empty()) {
      // The handle released last is taken first, as its connections are the likeliest to be still
      // open. A new one is made outside the lock.
      handle = std::move(idle.back());
      idle.pop_back();
    }
  }
  if (!handle) handle = std::make_unique<detail::Handle>();
  if (handle->multi == nullptr || handle->easy == nullptr) return nullptr;
  curl_easy_reset(handle->easy);  // options go, live connections stay
  // Resetting the options does not clear this buffer, and old text could pass for the next
  // transfer's error.
  handle->error[0] = '\0';
  return handle;
}

void Agent::Pool::release(std::unique_ptr<detail::Handle> handle) {
  std::lock_guard lock(mutex);
  // When the list is full, the handle is destroyed on return, closing its connections.
  if (idle.size() < detail::kMaxIdleHandles) idle.push_back(std::move(handle));
}

}  // namespace kel::http
