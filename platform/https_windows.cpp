// Windows HTTPS client: WinHTTP with the system's certificate checks, with
// one deadline over the whole request.
#include "platform/common_windows.h"
#include "platform/https_common.h"
#include "platform/https.h"
#include "platform/platform.h"

#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace kes::platform {
using namespace std::chrono;
using namespace win;

namespace {

// Owns one WinHTTP handle.
class NetHandle {
 public:
  explicit NetHandle(HINTERNET h = nullptr) : h_(h) {}
  NetHandle(const NetHandle&) = delete;
  NetHandle& operator=(const NetHandle&) = delete;
  ~NetHandle() { close(); }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void release() { h_ = nullptr; }
  void close() {
    if (h_) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_;
};

std::string netError(const char* what, DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return "timed out";
  if (code == ERROR_WINHTTP_SECURE_FAILURE) return std::string(what) + ": certificate not accepted";
  if (code == ERROR_WINHTTP_CANNOT_CONNECT) return std::string(what) + ": cannot connect";
  if (code == ERROR_WINHTTP_NAME_NOT_RESOLVED) return std::string(what) + ": no such host";
  return std::string(what) + ": WinHTTP error " + std::to_string(code);
}

// Runs the request on an open request handle; the caller owns the deadline.
// Reads at most `maxBody` bytes of the body; the rest is left unread.
std::expected<HttpsAnswer, Error> exchange(HINTERNET req, const std::string& body,
                                                 const std::wstring& headers, std::size_t maxBody) {
  if (!WinHttpSendRequest(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                          const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                          static_cast<DWORD>(body.size()), 0))
    return std::unexpected(netError("send", GetLastError()));
  if (!WinHttpReceiveResponse(req, nullptr))
    return std::unexpected(netError("receive", GetLastError()));
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return std::unexpected(netError("status", GetLastError()));
  HttpsAnswer ans;
  ans.status = static_cast<int>(status);
  char buf[16384];
  while (ans.body.size() < maxBody) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, maxBody - ans.body.size()));
    if (!WinHttpReadData(req, buf, want, &got))
      return std::unexpected(netError("read", GetLastError()));
    if (got == 0) break;
    ans.body.append(buf, got);
  }
  return ans;
}

}  // namespace

namespace {

// One request with the system's certificate checks and one deadline over
// the whole of it.
std::expected<HttpsAnswer, Error> request(const wchar_t* verb, const std::string& url,
                                                const std::string& body, const std::wstring& headers,
                                                milliseconds timeout, std::size_t maxBody) {
  auto target = detail::parseHttpsUrl(url);
  if (!target) return std::unexpected(target.error());
  if (body.size() > MAXDWORD) return std::unexpected(std::string("request too large"));
  const auto deadline = steady_clock::now() + timeout;

  NetHandle session(WinHttpOpen(L"KestraneScanner", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::unexpected(netError("open", GetLastError()));
  const int ms = static_cast<int>(clampMs(timeout));
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  NetHandle conn(WinHttpConnect(session.get(), widen(target->host).c_str(),
                                static_cast<INTERNET_PORT>(target->port), 0));
  if (!conn) return std::unexpected(netError("connect", GetLastError()));
  // WINHTTP_FLAG_SECURE with no security flags changed: the system checks
  // the chain, the name and the dates.
  NetHandle req(WinHttpOpenRequest(conn.get(), verb, widen(target->path).c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   WINHTTP_FLAG_SECURE));
  if (!req) return std::unexpected(netError("request", GetLastError()));

  // WinHTTP's limits apply per step; closing the request handle from another
  // thread ends whatever step is running, which makes one deadline over the
  // whole request.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool expired = false;
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      std::unique_lock lk(mu);
      if (cv.wait_until(lk, deadline, [&] { return done; })) return;
      expired = true;
      WinHttpCloseHandle(req.get());
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("request watcher: ") + e.what());
  }
  auto ans = exchange(req.get(), body, headers, maxBody);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  watcher.join();
  if (expired) {
    req.release();  // the watcher has closed it
    return std::unexpected(std::string("timed out"));
  }
  return ans;
}

}  // namespace

std::expected<HttpsAnswer, Error> httpsPost(const std::string& url, const std::string& body,
                                                  const std::string& contentType,
                                                  milliseconds timeout, const std::string&) {
  return request(L"POST", url, body, L"Content-Type: " + widen(contentType) + L"\r\n", timeout,
                 static_cast<std::size_t>(-1));
}

std::expected<HttpsAnswer, Error> httpsGet(const std::string& url, const HttpHeaders& headers,
                                                 milliseconds timeout, std::size_t maxBody,
                                                 const std::string&) {
  std::wstring h;
  for (const auto& [name, value] : headers) {
    // A line break in a value would start a header of its own.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(std::string("bad request header"));
    h += widen(name) + L": " + widen(value) + L"\r\n";
  }
  return request(L"GET", url, {}, h, timeout, maxBody);
}

}  // namespace kes::platform
