// POSIX HTTPS client: OpenSSL through cpp-httplib, checked against the
// system's CA bundle, with one deadline over the whole request.
#include "platform/https_common.h"
#include "platform/https.h"
#include "platform/platform.h"

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace kes::platform {
using namespace std::chrono;

namespace {

// What a request that takes its body in pieces has read; `cut` when it
// stopped reading at its limit.
struct Exchange {
  int status = 0;
  std::string body;
  bool cut = false;
};

// Sends one request through `send` on a verified client of `url`, ended as
// a whole at the deadline however the server spaces its bytes.
std::expected<HttpsAnswer, Error> exchange(
    const std::string& url, milliseconds timeout, const std::string& caFile,
    const std::function<httplib::Result(httplib::SSLClient&, const std::string& path, Exchange&)>& send) {
  auto target = detail::parseHttpsUrl(url);
  if (!target) return std::unexpected(target.error());
  const auto deadline = steady_clock::now() + timeout;

  httplib::SSLClient cli(target->host, target->port);
  cli.enable_server_certificate_verification(true);
  if (!caFile.empty())
    cli.set_ca_cert_path(caFile.c_str());
  else
    cli.set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs");
  // The library's limits apply to each connect, read and write; they keep
  // a single stalled step short, and the watcher below ends the request as a
  // whole at the deadline however the server spaces its bytes.
  const auto secs = duration_cast<seconds>(timeout);
  const auto usecs = duration_cast<microseconds>(timeout - secs);
  cli.set_connection_timeout(secs.count(), usecs.count());
  cli.set_read_timeout(secs.count(), usecs.count());
  cli.set_write_timeout(secs.count(), usecs.count());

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
      // stop() shuts the socket down, which wakes a blocked read. A stop
      // that lands before the socket exists does nothing, so it is repeated
      // until the request has returned.
      while (!done) {
        lk.unlock();
        cli.stop();
        lk.lock();
        cv.wait_for(lk, 20ms, [&] { return done; });
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("request watcher: ") + e.what());
  }
  Exchange ex;
  auto res = send(cli, target->path, ex);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  watcher.join();
  if (expired) return std::unexpected(std::string("timed out"));
  // A body taken in pieces (a GET) is in `ex`, also when it was cut short.
  if (ex.cut) return HttpsAnswer{ex.status, std::move(ex.body)};
  if (!res) return std::unexpected(httplib::to_string(res.error()));
  if (ex.status != 0) return HttpsAnswer{ex.status, std::move(ex.body)};
  return HttpsAnswer{res->status, res->body};
}

}  // namespace

std::expected<HttpsAnswer, Error> httpsPost(const std::string& url, const std::string& body,
                                                  const std::string& contentType,
                                                  milliseconds timeout, const std::string& caFile) {
  return exchange(url, timeout, caFile, [&](httplib::SSLClient& cli, const std::string& path, Exchange&) {
    return cli.Post(path.c_str(), body, contentType.c_str());
  });
}

std::expected<HttpsAnswer, Error> httpsGet(const std::string& url, const HttpHeaders& headers,
                                                 milliseconds timeout, std::size_t maxBody,
                                                 const std::string& caFile) {
  httplib::Headers h;
  for (const auto& [name, value] : headers) h.emplace(name, value);
  return exchange(url, timeout, caFile, [&](httplib::SSLClient& cli, const std::string& path, Exchange& ex) {
    return cli.Get(
        path, h,
        [&](const httplib::Response& r) {
          ex.status = r.status;
          return true;
        },
        [&](const char* data, std::size_t len) {
          // At the limit the rest is not read: the connection is given up.
          ex.body.append(data, std::min(maxBody - ex.body.size(), len));
          ex.cut = ex.body.size() == maxBody;
          return !ex.cut;
        });
  });
}

}  // namespace kes::platform
