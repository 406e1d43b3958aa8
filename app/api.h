// The frame around every request of the local API: the loopback and token
// guard, the method check, the activity record, body reading and JSON
// answers, and a server that serves every connection concurrently.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "core/clock.h"
#include "core/json.h"

namespace kes {

// When the API was last used, and whether the page is in use.
class Activity {
 public:
  explicit Activity(TimePoint start) : last_(start) {}
  void touch(TimePoint now);
  struct Sample {
    std::chrono::nanoseconds idle{};
    bool wasActive = false;
  };
  // Reads the idle time and clears `pageActive` once idle exceeds `clearAfter`.
  Sample sample(TimePoint now, std::chrono::nanoseconds clearAfter);
  TimePoint last() const;
  bool pageActive() const;

 private:
  mutable std::mutex mu_;
  TimePoint last_;
  bool pageActive_ = false;
};

// One request as a handler sees it; `body` holds at most kMaxBody bytes.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  std::string body;
};
using Handler = std::function<void(Call&)>;

inline constexpr std::size_t kMaxBody = 65536;

// Host header of at least ten characters starting with "127.0.0.1:".
bool localHost(const httplib::Request& req);
// Constant-time comparison; different lengths never match.
bool tokenEquals(std::string_view a, std::string_view b);

// Answers `value` as JSON plus a line feed, no-store.
void jsonOut(httplib::Response& res, const Json& value);
// {"ok":true}, or {"ok":false,"error":...} with UAC refusals as "uac".
void okErr(httplib::Response& res, const std::optional<std::string>& err);
// The text okErr puts in "error".
std::string okErrText(const std::string& err);
// The request body's JSON object, or an empty object when the body does
// not hold one complete object (nothing is ever answered as an error).
Json readIn(const Call& call);
// The same, telling a body that does not decode apart from an empty one.
std::optional<Json> readBody(const Call& call);
// Plain-text refusal: "forbidden" (403) or "method" (405).
void refuse(httplib::Response& res, int status, const char* text);

// The page with "{{ICON}}" replaced by the icon's data URL.
std::string uiPage(std::string_view html, std::string_view iconB64);

// The route table and the guard that needs the token and the activity.
class Api {
 public:
  Api(std::string token, Activity& activity, std::function<TimePoint()> now = Clock::now);

  // Loopback and token test, then touch, then the handler; 403 otherwise.
  Handler guard(Handler h) const;
  // 405 "method" unless the method is exactly POST.
  static Handler post(Handler h);

  // Registers `h` for exactly `path`; "/" also takes every unknown path.
  void route(const std::string& path, Handler h);
  void dispatch(Call& call) const;
  const std::string& token() const { return token_; }

 private:
  std::string token_;
  Activity& activity_;
  std::function<TimePoint()> now_;
  std::map<std::string, Handler> routes_;
};

// An HTTP/1.1 server on a loopback listener that gives every connection a
// thread of its own, so a slow handler or an idle keep-alive connection
// never holds up another request.
class HttpServer {
 public:
  explicit HttpServer(const Api& api);
  ~HttpServer();
  // Listens on 127.0.0.1 with a port the system chooses; returns the port.
  std::expected<int, std::string> listen();
  // Serves until the listener fails or stop() is called.
  bool serve();
  void stop();

 private:
  const Api& api_;
  std::unique_ptr<httplib::Server> svr_;
};

}  // namespace kes
