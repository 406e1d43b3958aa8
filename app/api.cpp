#include "app/api.h"

#include <thread>

#include <openssl/crypto.h>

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
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void jsonOut(httplib::Response& res, const Json& value) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dumpJson(value) + "\n", "application/json");
}

std::string okErrText(const std::string& err) {
  if (err.find("canceled") != std::string::npos || err.find("exit status 1") != std::string::npos)
    return "uac";
  return err;
}

void okErr(httplib::Response& res, const std::optional<std::string>& err) {
  Json j = Json::object();
  if (!err) {
    j["ok"] = true;
  } else {
    j["ok"] = false;
    j["error"] = okErrText(*err);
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

Handler Api::guard(Handler h) const {
  return [this, h = std::move(h)](Call& c) {
    if (!localHost(c.req) || !c.req.has_header("X-Token") ||
        !tokenEquals(c.req.get_header_value("X-Token"), token_)) {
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

void Api::route(const std::string& path, Handler h) { routes_[path] = std::move(h); }

void Api::dispatch(Call& call) const {
  auto it = routes_.find(call.req.path);
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) {
    refuse(call.res, 403, "forbidden");
    return;
  }
  it->second(call);
}

namespace {

// Each connection runs on its own thread; the process ends without
// stopping them, so they are detached.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

}  // namespace

HttpServer::HttpServer(const Api& api) : api_(api), svr_(std::make_unique<httplib::Server>()) {
  svr_->new_task_queue = [] { return new ThreadPerConnection; };
  // No read or write time-outs of our own beyond what keeps a dead peer
  // from holding a thread for ever.
  svr_->set_read_timeout(std::chrono::hours(1));
  svr_->set_write_timeout(std::chrono::hours(1));
  svr_->set_keep_alive_max_count(1000);
  // Headers and body go out as two writes; without this the body waits for
  // the peer's delayed acknowledgement (about 40 ms) on every keep-alive
  // request.
  svr_->set_tcp_nodelay(true);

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
    if (!hasBody) {
    } else if (req.is_multipart_form_data()) {
      reader([](const httplib::MultipartFormData&) { return true; }, keep);
    } else {
      reader(keep);
    }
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

std::expected<int, std::string> HttpServer::listen() {
  int port = svr_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected(std::string("listen tcp 127.0.0.1:0: cannot bind"));
  return port;
}

bool HttpServer::serve() { return svr_->listen_after_bind(); }

void HttpServer::stop() { svr_->stop(); }

}  // namespace kes
