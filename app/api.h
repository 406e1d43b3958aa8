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
#include <utility>
#include <vector>

#include <httplib.h>

#include "platform/error.h"
#include "core/clock.h"
#include "core/json.h"
#include "app/server.h"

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
// The same for an answer already written as compact JSON text.
void jsonTextOut(httplib::Response& res, std::string text);
// {"ok":true}, or {"ok":false,"error":...} with UAC refusals as "uac".
void okErr(httplib::Response& res, const Status& done);
// The text okErr puts in "error".
std::string okErrText(const Error& err);
// The request body's JSON object, or an empty object when the body does
// not hold one complete object (nothing is ever answered as an error).
Json readIn(const Call& call);
// The same, telling a body that does not decode apart from an empty one.
std::optional<Json> readBody(const Call& call);
// Plain-text refusal: "forbidden" (403) or "method" (405).
void refuse(httplib::Response& res, int status, const char* text);

// The page with "{{ICON}}" replaced by the icon's data URL.
std::string uiPage(std::string_view html, std::string_view iconB64);

// Which methods a route takes: any (no method test) or exactly "POST".
enum class Method { Any, Post };

// One entry of the route table.
struct Route {
  std::string path;
  Method method = Method::Any;
  Handler handler;
};

// The route table and the guard that needs the token and the activity.
class Api {
 public:
  Api(std::string token, Activity& activity, std::function<TimePoint()> now = Clock::now);

  // Loopback and token test, then touch, then the handler; 403 otherwise.
  Handler guard(Handler h) const;
  // 405 "method" unless the method is exactly POST.
  static Handler post(Handler h);

  // Registers the table. "/" is the page: it has its own test (pageAllowed)
  // and no touch. Every other route is behind the guard, and a Post route
  // then answers 405 "method" to any method but exactly "POST".
  void install(std::vector<Route> table);
  // Paths and methods of the installed table, in its order.
  std::vector<std::pair<std::string, Method>> table() const;

  // Registers `h` for exactly `path` as it is, with no guard of its own;
  // "/" also takes every unknown path.
  void route(const std::string& path, Handler h);
  void dispatch(Call& call) const;

  // Decided from the request line and headers alone, before any body is
  // read: a request the route's guard (or the page's test) refuses gets its
  // 403, and a request with a Content-Encoding gets 415 "encoding" (bodies
  // are never decompressed). True when `res` holds that answer.
  bool refuseEarly(const httplib::Request& req, httplib::Response& res) const;
  // The page's test: loopback host, path exactly "/", token in `t`.
  bool pageAllowed(const httplib::Request& req) const;
  const std::string& token() const { return token_; }

 private:
  enum class Gate { None, Guard, Page };
  struct Entry {
    Gate gate = Gate::None;
    Handler handler;
  };
  bool guardPasses(const httplib::Request& req) const;
  const Entry* find(const std::string& path) const;

  std::string token_;
  Activity& activity_;
  std::function<TimePoint()> now_;
  std::map<std::string, Entry> routes_;
  std::vector<std::pair<std::string, Method>> table_;
};

// An HTTP/1.1 server on a loopback listener that gives every connection a
// thread of its own, so a slow handler or an idle keep-alive connection
// never holds up another request. The guard is checked before a body is
// read, and requests with any method, known to HTTP or not, reach the
// table (a refused or unusual request ends its connection). Connections are
// bounded and timed out (see BoundedServer).
class HttpServer {
 public:
  explicit HttpServer(const Api& api);
  ~HttpServer();
  // Listens on 127.0.0.1 with a port the system chooses; returns the port.
  std::expected<int, Error> listen();
  // Serves until the listener fails or stop() is called.
  bool serve();
  void stop();

 private:
  const Api& api_;
  std::unique_ptr<BoundedServer> svr_;
};

}  // namespace kes
