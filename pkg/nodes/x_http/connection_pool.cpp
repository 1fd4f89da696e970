#include "pkg/nodes/x_http/connection_pool.h"

#include <array>
#include <mutex>

namespace quelta::nodes::x_http {
namespace {

// The share and one mutex per kind of data it holds. Made once and never freed:
// exchanges on any thread may hold connections of it until the process ends.
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}
void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

Shared* MakeShared() {
  auto* s = new Shared;
  s->share = curl_share_init();
  if (!s->share) return s;
  curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, Lock);
  curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, Unlock);
  curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return s;
}

}  // namespace

void UseSharedConnections(CURL* handle) {
  static Shared* shared = MakeShared();
  // Without a share (out of memory at the start) every exchange connects anew.
  if (shared->share) curl_easy_setopt(handle, CURLOPT_SHARE, shared->share);
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, kMaxPooledConnections);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLimit.count()));
}

}  // namespace quelta::nodes::x_http
