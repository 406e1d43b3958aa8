/*
 * Turns the command line into a scan request, makes the access token, and reads and writes the
 * instance file through which a second launch finds the running one. readInstance decodes the
 * file's three fields and drops any address that isLoopbackAddr rejects. otherInstance and
 * sendScanToInstance each read the file, then hand one request to postToInstance. postToInstance
 * checks the address again, runs the HTTP request on a spawned thread and waits on a promise, so
 * that one time-out bounds the whole exchange.
 */
#include "app/instance.h"

#include <future>
#include <thread>

#include <httplib.h>

#include "core/json.h"
#include "core/worker.h"
#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Strips every leading and trailing double quote, not just one pair, so a string made only of
// quotes becomes empty because `e` stops at `b`.
std::string trimQuotes(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

// Relative paths are joined to `cwd` and absolute ones are kept. lexically_normal resolves "." and
// ".." without touching the disk: cwd "/home/u" and "a/../b/" give "/home/u/b/", which the loop
// below trims to "/home/u/b". An empty `cwd` returns `p` uncleaned.
std::string absoluteClean(const std::string& p, const fs::path& cwd) {
  // An empty path is the current folder itself.
  if (cwd.empty()) return p;
  const fs::path given = platform::fsPath(p);
  fs::path abs = p.empty() ? cwd : given.is_absolute() ? given : cwd / given;
  fs::path clean = abs.lexically_normal();
  std::string out = platform::utf8(clean);
  // A cleaned path carries no trailing separator, except the root itself.
  auto sep = [](char c) { return c == '/' || c == static_cast<char>(fs::path::preferred_separator); };
  // The loop stops at one character or at the root path itself, so "/" and a drive root keep their
  // separator.
  while (out.size() > 1 && sep(out.back()) &&
         platform::utf8(clean.root_path()) != out)
    out.pop_back();
  return out;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& argv, const fs::path& cwd) {
  CommandLine cl;
  // Only the very first argument counts; "--background" anywhere else is ignored.
  cl.background = argv.size() > 1 && argv[1] == "--background";
  // The bound `i + 1` ignores a trailing "--scan" that has no value, and `break` makes only the
  // first one count, even when its value starts with "--".
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--scan") {
      cl.scanPath = absoluteClean(trimQuotes(argv[i + 1]), cwd);
      break;
    }
  }
  return cl;
}

std::expected<std::string, Error> makeToken() {
  std::uint8_t raw[16];
  // When no random bytes are available this fails instead of producing a weaker token.
  if (!platform::randomBytes(raw)) return std::unexpected(std::string("no random bytes"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    // High nibble first, so byte 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

fs::path instPath(const fs::path& dataDir) { return dataDir / "instance.json"; }

bool isLoopbackAddr(std::string_view addr) {
  static constexpr std::string_view kPrefix = "127.0.0.1:";
  if (addr.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view port = addr.substr(kPrefix.size());
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 65535;
}

namespace {

// The file's fields in file order.
constexpr auto kInstanceFields = std::tuple{
    field("addr", &InstInfo::addr), field("token", &InstInfo::token), field("pid", &InstInfo::pid)};

}  // namespace

void writeInstance(const fs::path& file, const InstInfo& info) {
  (void)platform::writeFileAtomic(file, dumpJson(encodeFields(info, kInstanceFields)));
}

std::optional<InstInfo> readInstance(const fs::path& file) {
  auto text = platform::readFile(file);
  if (!text) return std::nullopt;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  InstInfo info;
  // An addr the file does not supply stays empty and fails the check below.
  decodeFields(*j, info, kInstanceFields);
  // Only an address this program writes is ever dialled; anything else
  // (a damaged or planted file) is stale.
  if (!isLoopbackAddr(info.addr)) return std::nullopt;
  return info;
}

bool postToInstance(const InstInfo& info, const std::string& route, const std::string& body,
                    std::chrono::milliseconds timeout) {
  // Checked here as well, because `info` need not come from readInstance.
  if (!isLoopbackAddr(info.addr)) return false;
  // Shared ownership lets the spawned thread and this function both hold the client, so `stop()`
  // can reach it while Post runs.
  auto cli = std::make_shared<httplib::Client>("http://" + info.addr);
  if (!cli->is_valid()) return false;
  cli->set_connection_timeout(timeout);
  cli->set_read_timeout(timeout);
  cli->set_write_timeout(timeout);
  cli->set_keep_alive(false);
  // The client's own time-outs are per step; the overall limit is kept by
  // stopping the client when it runs out.
  auto answered = std::make_shared<std::promise<bool>>();
  auto task = answered->get_future();
  const bool started = spawn([cli, info, route, body, answered] {
    httplib::Headers h{{"X-Token", info.token}};
    auto res = cli->Post(route, h, body, "application/json");
    // A failed connection gives a null result, and any status other than 200 gives false.
    answered->set_value(res && res->status == 200);
  });
  if (!started) return false;
  // On expiry, `stop()` aborts the request and `task.wait()` blocks until the thread has set the
  // promise. The total time can therefore exceed `timeout` by however long the abort takes.
  if (task.wait_for(timeout) != std::future_status::ready) {
    cli->stop();
    task.wait();
    return false;
  }
  return task.get();
}

bool otherInstance(const fs::path& file, bool show) {
  auto info = readInstance(file);
  if (!info) return false;
  return postToInstance(*info, show ? "/api/show" : "/api/ping", "{}", 2s);
}

bool sendScanToInstance(const fs::path& file, const std::string& path) {
  auto info = readInstance(file);
  if (!info) return false;
  Json j = Json::object();
  j["path"] = path;
  // The path goes through the JSON encoder, so quotes and backslashes in it are escaped.
  return postToInstance(*info, "/api/scanpath", dumpJson(j), 3s);
}

}  // namespace kes
