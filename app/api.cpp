#include "app/api.h"

namespace kes {

void Activity::touch(TimePoint now) {
  std::lock_guard lk(mu_);
  last_ = now;
  pageActive_ = true;
}

Activity::Sample Activity::sample(TimePoint now, std::chrono::nanoseconds clearAfter) {
  std::lock_guard lk(mu_);
  Sample s;
  s.idle = now - last_;
  s.wasActive = pageActive_;
  if (s.idle > clearAfter) pageActive_ = false;
  return s;
}

TimePoint Activity::last() const {
  std::lock_guard lk(mu_);
  return last_;
}

bool Activity::pageActive() const {
  std::lock_guard lk(mu_);
  return pageActive_;
}

bool localHost(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  return host.size() >= 10 && host.rfind("127.0.0.1:", 0) == 0;
}

bool tokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is compared whatever the first difference, so the time
  // taken says nothing about how much of a guess was right.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

void jsonOut(httplib::Response& res, const Json& value) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dumpJson(value) + "\n", "application/json");
}

void jsonTextOut(httplib::Response& res, std::string text) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  text += '\n';
  // Moved in, not copied: some answers are megabytes.
  res.body = std::move(text);
  res.set_header("Content-Type", "application/json");
}

std::string okErrText(const Error& err) {
  // Every exit status whose decimal form begins with 1 (1, 12, 1223) is a
  // refused or cancelled prompt; a text that still carries such a status
  // (one passed on as text) counts the same.
  if (auto code = err.exitCode(); code && std::to_string(*code).starts_with('1')) return "uac";
  const std::string& t = err.text();
  if (t.find("canceled") != std::string::npos || t.find("exit status 1") != std::string::npos) return "uac";
  return t;
}

void okErr(httplib::Response& res, const Status& done) {
  Json j = Json::object();
  if (done) {
    j["ok"] = true;
  } else {
    j["ok"] = false;
    j["error"] = okErrText(done.error());
  }
  jsonOut(res, j);
}

std::optional<Json> readBody(const Call& call) {
  auto v = parseFirstValue(call.body);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

Json readIn(const Call& call) { return readBody(call).value_or(Json::object()); }

void refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

std::string uiPage(std::string_view html, std::string_view iconB64) {
  static constexpr std::string_view kMark = "{{ICON}}";
  const std::string url = "data:image/png;base64," + std::string(iconB64);
  std::string out;
  out.reserve(html.size() + url.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = html.find(kMark, pos);
    if (hit == std::string_view::npos) break;
    out.append(html.substr(pos, hit - pos));
    out += url;
    pos = hit + kMark.size();
  }
  out.append(html.substr(pos));
  return out;
}

Api::Api(std::string token, Activity& activity, std::function<TimePoint()> now)
    : token_(std::move(token)), activity_(activity), now_(std::move(now)) {}

bool Api::guardPasses(const httplib::Request& req) const {
  return localHost(req) && req.has_header("X-Token") &&
         tokenEquals(req.get_header_value("X-Token"), token_);
}

bool Api::pageAllowed(const httplib::Request& req) const {
  return localHost(req) && req.path == "/" && req.has_param("t") &&
         tokenEquals(req.get_param_value("t"), token_);
}

Handler Api::guard(Handler h) const {
  return [this, h = std::move(h)](Call& c) {
    if (!guardPasses(c.req)) {
      refuse(c.res, 403, "forbidden");
      return;
    }
    activity_.touch(now_());
    h(c);
  };
}

Handler Api::post(Handler h) {
  return [h = std::move(h)](Call& c) {
    if (c.req.method != "POST") {
      refuse(c.res, 405, "method");
      return;
    }
    h(c);
  };
}

void Api::install(std::vector<Route> table) {
  for (auto& r : table) {
    table_.emplace_back(r.path, r.method);
    Entry e;
    if (r.path == "/") {
      e.gate = Gate::Page;
      e.handler = [this, h = std::move(r.handler)](Call& c) {
        if (!pageAllowed(c.req)) {
          refuse(c.res, 403, "forbidden");
          return;
        }
        h(c);
      };
    } else {
      e.gate = Gate::Guard;
      e.handler = guard(r.method == Method::Post ? post(std::move(r.handler)) : std::move(r.handler));
    }
    routes_[r.path] = std::move(e);
  }
}

std::vector<std::pair<std::string, Method>> Api::table() const { return table_; }

void Api::route(const std::string& path, Handler h) { routes_[path] = Entry{Gate::None, std::move(h)}; }

const Api::Entry* Api::find(const std::string& path) const {
  auto it = routes_.find(path);
  if (it == routes_.end()) it = routes_.find("/");
  return it == routes_.end() ? nullptr : &it->second;
}

void Api::dispatch(Call& call) const {
  const Entry* e = find(call.req.path);
  if (!e) {
    refuse(call.res, 403, "forbidden");
    return;
  }
  e->handler(call);
}

bool Api::refuseEarly(const httplib::Request& req, httplib::Response& res) const {
  const Entry* e = find(req.path);
  const bool passes = !e                      ? false
                      : e->gate == Gate::Guard ? guardPasses(req)
                      : e->gate == Gate::Page  ? pageAllowed(req)
                                               : true;
  if (!passes) {
    refuse(res, 403, "forbidden");
    return true;
  }
  if (req.has_header("Content-Encoding")) {
    refuse(res, 415, "encoding");
    return true;
  }
  return false;
}

namespace {

// The methods the server registers handlers for; the rest are answered
// before routing.
bool registered(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
    if (m == k) return true;
  return false;
}

}  // namespace

HttpServer::HttpServer(const Api& api)
    : api_(api), svr_([] {
        ServerLimits l;
        l.maxConnections = defaultMaxConnections();
        return std::make_unique<BoundedServer>(l);
      }()) {
  // Before any body is read: the guard, the refusal of encoded bodies, and
  // methods that have no handler of the library's are answered here. Such
  // answers end the connection, since an unread body may follow.
  auto endAfter = [] { BoundedServer::endAfterAnswer(); };
  svr_->set_pre_routing_handler([this, endAfter](const httplib::Request& req, httplib::Response& res) {
    if (api_.refuseEarly(req, res)) {
      endAfter();
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!registered(req.method)) {
      Call c{req, res, {}};
      api_.dispatch(c);
      endAfter();
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A client waiting for "100 Continue" learns of a refusal before it sends.
  svr_->set_expect_100_continue_handler([this, endAfter](const httplib::Request& req, httplib::Response& res) {
    if (!api_.refuseEarly(req, res)) return 100;
    endAfter();
    return res.status;
  });

  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    Call c{req, res, {}};
    api_.dispatch(c);
  };
  // Bodies are read through a reader so at most kMaxBody bytes are kept;
  // the rest is drained, which keeps the connection usable.
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    Call c{req, res, {}};
    auto keep = [&c](const char* data, std::size_t len) {
      if (c.body.size() < kMaxBody) c.body.append(data, std::min(len, kMaxBody - c.body.size()));
      return true;
    };
    // A request with neither a length nor chunked encoding has no body;
    // the library would otherwise read until the peer closes.
    const bool hasBody = req.has_header("Content-Length") ||
                         req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    bool whole = true;
    if (!hasBody) {
    } else if (req.is_multipart_form_data()) {
      whole = reader([](const httplib::MultipartFormData&) { return true; }, keep);
    } else {
      whole = reader(keep);
    }
    // A body cut off (its deadline passed, the peer went away) is never
    // handled: a settings save would take the missing keys as switched off.
    if (!whole) return;
    api_.dispatch(c);
  };
  svr_->Get(".*", plain);
  svr_->Options(".*", plain);
  svr_->Post(".*", withBody);
  svr_->Put(".*", withBody);
  svr_->Patch(".*", withBody);
  svr_->Delete(".*", withBody);
}

HttpServer::~HttpServer() = default;

std::expected<int, Error> HttpServer::listen() { return svr_->bindLoopback(); }

bool HttpServer::serve() { return svr_->listen_after_bind(); }

void HttpServer::stop() { svr_->stop(); }

}  // namespace kes
