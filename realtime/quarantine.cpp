#include "realtime/quarantine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "core/cmd.h"
#include "engine/history.h"
#include "engine/scan.h"
#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;

Json toJson(const QItem& q) {
  Json j = Json::object();
  j["id"] = q.ID;
  j["orig"] = q.Orig;
  j["sha256"] = q.SHA256;
  j["time"] = q.Time;
  if (q.Pending) j["pending"] = true;
  return j;
}

FileError::FileError(std::string text) : id_(std::make_shared<const std::string>(std::move(text))) {}

const FileError& lockedError() {
  static const FileError locked("locked");
  return locked;
}

// ---- the real file layer ---------------------------------------------------

std::error_code FileOps::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::error_code FileOps::remove(const fs::path& p) {
  std::error_code ec;
  if (!fs::remove(p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

std::error_code FileOps::makeWritable(const fs::path& p) {
  std::error_code ec;
  using fs::perms;
  fs::permissions(p,
                  perms::owner_read | perms::owner_write | perms::group_read | perms::group_write |
                      perms::others_read | perms::others_write,
                  fs::perm_options::add, ec);
  return ec;
}

namespace {

std::string osText(const std::string& op, const fs::path& p, int err) {
  std::string msg = err != 0 ? std::generic_category().message(err) : std::string("failed");
  return op + " " + p.string() + ": " + msg;
}

std::string osText(const std::string& op, const fs::path& p, const std::error_code& ec) {
  return op + " " + p.string() + ": " + ec.message();
}

}  // namespace

std::optional<std::string> FileOps::copyExclusive(const fs::path& from, const fs::path& to) {
  errno = 0;
  std::ifstream in(from, std::ios::binary);
  if (!in) return osText("open", from, errno);
  errno = 0;
  std::ofstream out(to, std::ios::binary | std::ios::out | std::ios::noreplace);
  if (!out) return osText("open", to, errno);
  // The stored copy sits in an owner-only folder; this narrows the file too.
  std::error_code pec;
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, pec);
  std::optional<std::string> err;
  char buf[65536];
  while (!err) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n > 0) {
      errno = 0;
      out.write(buf, n);
      if (!out) err = osText("write", to, errno);
    }
    if (in.eof()) break;
    if (!in) err = osText("read", from, errno);
  }
  errno = 0;
  out.close();
  if (!err && out.fail()) err = osText("close", to, errno);
  if (err) {
    std::error_code ec;
    fs::remove(to, ec);
  }
  return err;
}

std::optional<std::string> FileOps::writeFile(const fs::path& p, std::string_view data) {
  auto r = platform::writeFileAtomic(p, data);
  if (!r) return r.error();
  return std::nullopt;
}

// ---- moves -----------------------------------------------------------------

std::optional<FileError> removeHard(FileOps& ops, const fs::path& p) {
  std::error_code first = ops.remove(p);
  if (!first || first == std::errc::no_such_file_or_directory) return std::nullopt;
  (void)ops.makeWritable(p);
  std::error_code again = ops.remove(p);
  if (!again || again == std::errc::no_such_file_or_directory) return std::nullopt;
  return FileError(osText("remove", p, first));
}

std::optional<FileError> moveFile(FileOps& ops, const fs::path& from, const fs::path& to) {
  if (!ops.rename(from, to)) return std::nullopt;
  (void)ops.makeWritable(from);
  if (!ops.rename(from, to)) return std::nullopt;
  if (auto err = ops.copyExclusive(from, to)) return FileError(*err);
  if (removeHard(ops, from)) return lockedError();
  return std::nullopt;
}

fs::path qDir() {
  fs::path base = platform::standardFolder("LOCALAPPDATA");
  if (base.empty()) base = platform::roamingAppData();
  fs::path dir = base / "Torvelle" / "Quarantine";
  platform::makeOwnerOnlyDirs(dir);
  return dir;
}

// ---- the store -------------------------------------------------------------

Quarantine::Quarantine(fs::path dir, std::shared_ptr<FileOps> ops, std::function<TimePoint()> now,
                       std::function<std::optional<std::string>(std::string_view)> elevate)
    : dir_(std::move(dir)),
      ops_(ops ? std::move(ops) : std::make_shared<FileOps>()),
      now_(now ? std::move(now) : std::function<TimePoint()>(Clock::now)),
      elevate_(elevate ? std::move(elevate)
                       : std::function<std::optional<std::string>(std::string_view)>(runElevated)) {
  platform::makeOwnerOnlyDirs(dir_);
}

namespace {

std::vector<QItem> decodeIndex(const Json& arr) {
  std::vector<QItem> out;
  if (!arr.is_array()) return out;
  for (const Json& v : arr) {
    if (!v.is_object()) continue;
    QItem q;
    readKey(v, "id", q.ID);
    readKey(v, "orig", q.Orig);
    readKey(v, "sha256", q.SHA256);
    readKey(v, "time", q.Time);
    readKey(v, "pending", q.Pending);
    out.push_back(std::move(q));
  }
  return out;
}

std::string newID() {
  std::uint8_t b[8] = {};
  platform::randomBytes(b);
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (std::uint8_t x : b) {
    id += hex[x >> 4];
    id += hex[x & 15];
  }
  return id;
}

// Whether `s` survives the index's JSON unchanged (invalid UTF-8 would be
// replaced, and the file restored under another name).
bool survivesJson(const std::string& s) {
  auto back = parseJson(dumpJson(Json(s)));
  return back && back->is_string() && back->get<std::string>() == s;
}

bool somethingAt(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::vector<QItem> Quarantine::qIndex() const {
  auto text = platform::readFile(indexFile());
  if (!text) return {};
  auto j = parseJson(*text);
  if (!j) return {};
  return decodeIndex(*j);
}

std::optional<std::string> Quarantine::qSave(const std::vector<QItem>& items) {
  Json arr = Json::array();
  for (const auto& q : items) arr.push_back(toJson(q));
  platform::makeOwnerOnlyDirs(dir_);
  return ops_->writeFile(indexFile(), dumpJson(arr, 1));
}

Json Quarantine::listJson() const {
  Json j = Json::object();
  j["items"] = nullptr;
  auto text = platform::readFile(indexFile());
  if (!text) return j;
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_array()) return j;
  Json arr = Json::array();
  for (const auto& q : decodeIndex(*parsed)) arr.push_back(toJson(q));
  j["items"] = std::move(arr);
  return j;
}

std::expected<QItem, std::string> Quarantine::quarantine(const std::string& path) {
  std::lock_guard lk(mu_);
  if (!survivesJson(path)) return std::unexpected("path is not valid UTF-8: " + dumpJson(Json(path)));
  auto digest = hashFile(path);
  if (!digest) return std::unexpected(digest.error());
  QItem item{newID(), path, digest->Hex, historyTime(now_()), false};
  const fs::path src = fsPath(path);
  const fs::path copy = storedCopy(item.ID);
  platform::makeOwnerOnlyDirs(dir_);
  if (auto err = moveFile(*ops_, src, copy)) {
    if (!err->is(lockedError())) return std::unexpected(err->text());
    item.Pending = true;
  }
  std::vector<QItem> items = qIndex();
  items.push_back(item);
  if (auto werr = qSave(items)) {
    // Without an index entry the copy would be unreachable: undo the move
    // so the file is either listed or back where it was.
    if (item.Pending) {
      (void)ops_->remove(copy);
    } else if (!somethingAt(src)) {
      (void)moveFile(*ops_, copy, src);
    }
    return std::unexpected(*werr);
  }
  return item;
}

void Quarantine::cleanupPending() {
  std::lock_guard lk(mu_);
  cleanupLocked();
}

void Quarantine::cleanupLocked() {
  std::vector<QItem> items = qIndex();
  bool changed = false;
  for (auto& q : items) {
    if (!q.Pending) continue;
    auto now = hashFile(q.Orig);
    if (now && now->Hex != q.SHA256) {
      // Another file has taken the place; it is not ours to delete.
      q.Pending = false;
      changed = true;
      continue;
    }
    if (!removeHard(*ops_, fsPath(q.Orig))) {
      q.Pending = false;
      changed = true;
    }
  }
  if (changed) (void)qSave(items);
}

void Quarantine::pendingLoop() {
  for (;;) {
    cleanupPending();
    std::unique_lock lk(wakeMu_);
    wakeCv_.wait_for(lk, kPendingEvery, [this] { return woken_; });
    woken_ = false;
  }
}

void Quarantine::wake() {
  {
    std::lock_guard lk(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_all();
}

std::optional<std::string> Quarantine::forcePending(const std::string& id) {
  std::string orig;
  {
    std::lock_guard lk(mu_);
    for (const auto& q : qIndex()) {
      if (q.ID == id && q.Pending) {
        orig = q.Orig;
        break;
      }
    }
  }
  if (orig.empty()) return std::string("not found");
  // The prompt may wait for the user for minutes: no lock is held here.
  if (auto err = elevate_("Remove-Item -LiteralPath " + psQuote(orig) + " -Force")) return err;
  cleanupPending();
  return std::nullopt;
}

std::optional<std::string> Quarantine::restore(const std::string& id) {
  std::lock_guard lk(mu_);
  std::vector<QItem> items = qIndex();
  auto it = std::find_if(items.begin(), items.end(), [&](const QItem& q) { return q.ID == id; });
  if (it == items.end()) return std::string("not found");
  const fs::path orig = fsPath(it->Orig);
  if (!somethingAt(orig)) {
    std::error_code ec;
    if (orig.has_parent_path()) fs::create_directories(orig.parent_path(), ec);
    if (auto err = moveFile(*ops_, storedCopy(id), orig)) return err->text();
    items.erase(it);
    return qSave(items);
  }
  if (it->Pending) {
    (void)ops_->remove(storedCopy(id));
    items.erase(it);
    return qSave(items);
  }
  return std::string("exists");
}

std::optional<std::string> Quarantine::deleteQ(const std::string& id) {
  std::lock_guard lk(mu_);
  std::vector<QItem> items = qIndex();
  auto it = std::find_if(items.begin(), items.end(), [&](const QItem& q) { return q.ID == id; });
  if (it == items.end()) return std::string("not found");
  (void)ops_->remove(storedCopy(id));
  items.erase(it);
  return qSave(items);
}

}  // namespace kes
