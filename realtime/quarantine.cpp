#include "realtime/quarantine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <unordered_map>

#include "core/cmd.h"
#include "engine/history.h"
#include "engine/scan.h"
#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;

namespace {

// An index item's fields in file order.
constexpr auto kItemFields = std::tuple{
    field("id", &QItem::ID),     field("orig", &QItem::Orig),
    field("sha256", &QItem::SHA256), field("time", &QItem::Time),
    field("pending", &QItem::Pending, Omit::whenEmpty),
};

// A per-item record's fields in file order. The mode is taken only as an
// unsigned number, and only its permission bits.
Json modeJson(const unsigned& m) { return m; }
void readMode(const Json& v, unsigned& m) {
  if (v.is_number_unsigned()) m = v.get<unsigned>() & 07777u;
}
constexpr auto kRecordFields = std::tuple{
    field("id", &QRecord::ID),   field("orig", &QRecord::Orig), field("dir", &QRecord::Dir),
    field("mode", &QRecord::Mode, modeJson, readMode), field("time", &QRecord::Time),
};

}  // namespace

Json toJson(const QItem& q) { return encodeFields(q, kItemFields); }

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

std::error_code FileOps::makeWritable(const fs::path& p, std::optional<fs::perms>& before) {
  std::error_code ec;
  // Never through a link: its target may be anyone's file anywhere.
  auto st = fs::symlink_status(p, ec);
  if (ec) return ec;
  if (st.type() != fs::file_type::regular) return std::make_error_code(std::errc::operation_not_permitted);
  const fs::perms was = st.permissions();
  if ((was & fs::perms::owner_write) != fs::perms::none) return {};
  fs::permissions(p, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
  if (ec == std::errc::operation_not_supported || ec == std::errc::function_not_supported) {
    ec.clear();
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
  }
  if (!ec) before = was;
  return ec;
}

void FileOps::restorePerms(const fs::path& p, fs::perms perms) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || st.type() != fs::file_type::regular) return;
  fs::permissions(p, perms, fs::perm_options::replace, ec);
}

namespace {

std::string osText(const std::string& op, const fs::path& p, int err) {
  std::string msg = err != 0 ? std::generic_category().message(err) : std::string("failed");
  return op + " " + platform::utf8(p) + ": " + msg;
}

std::string osText(const std::string& op, const fs::path& p, const std::error_code& ec) {
  return op + " " + platform::utf8(p) + ": " + ec.message();
}

}  // namespace

Status FileOps::copyExclusive(const fs::path& from, const fs::path& to) {
  // Regular files only, no link followed, no blocking on a FIFO.
  auto in = platform::InputFile::open(from);
  if (!in) return std::unexpected(Error(in.error().text));
  errno = 0;
  std::ofstream out(to, std::ios::binary | std::ios::out | std::ios::noreplace);
  if (!out) return std::unexpected(Error(osText("open", to, errno)));
  // The stored copy sits in an owner-only folder; this narrows the file too.
  std::error_code pec;
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, pec);
  std::optional<std::string> err;
  std::uint8_t buf[65536];
  while (!err) {
    auto n = in->read(buf);
    if (!n) {
      err = n.error().text();
      break;
    }
    if (*n == 0) break;
    errno = 0;
    out.write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(*n));
    if (!out) err = osText("write", to, errno);
  }
  errno = 0;
  out.close();
  if (!err && out.fail()) err = osText("close", to, errno);
  if (err) {
    std::error_code ec;
    fs::remove(to, ec);
    return std::unexpected(Error(std::move(*err)));
  }
  return {};
}

Status FileOps::flush(const fs::path& p) { return platform::syncToDisk(p); }

Status FileOps::writeFile(const fs::path& p, std::string_view data, platform::Sync sync) {
  return platform::writeFileAtomic(p, data, sync);
}

Status FileOps::writeNew(const fs::path& p, std::string_view data) { return platform::writeNewFile(p, data); }

// ---- moves -----------------------------------------------------------------

std::optional<FileError> removeHard(FileOps& ops, const fs::path& p) {
  std::error_code first = ops.remove(p);
  if (!first || first == std::errc::no_such_file_or_directory) return std::nullopt;
  std::optional<fs::perms> before;
  (void)ops.makeWritable(p, before);
  std::error_code again = ops.remove(p);
  if (!again || again == std::errc::no_such_file_or_directory) return std::nullopt;
  if (before) ops.restorePerms(p, *before);
  return FileError(osText("remove", p, first));
}

std::optional<FileError> moveFile(FileOps& ops, const fs::path& from, const fs::path& to,
                                  const fs::path& staging) {
  if (!ops.rename(from, to)) return std::nullopt;
  std::optional<fs::perms> before;
  (void)ops.makeWritable(from, before);
  if (!ops.rename(from, to)) return std::nullopt;
  auto putBack = [&] {
    if (before) ops.restorePerms(from, *before);
  };
  const fs::path& target = staging.empty() ? to : staging;
  if (auto copied = ops.copyExclusive(from, target); !copied) {
    putBack();
    return FileError(copied.error().text());
  }
  // The source is on another volume and is removed next. A crash of the
  // system may keep that removal while losing the unflushed copy or its
  // name, leaving the file nowhere: both go to the disk first.
  if (auto synced = ops.flush(target); !synced) {
    (void)ops.remove(target);
    putBack();
    return FileError(synced.error().text());
  }
  if (!staging.empty()) {
    if (auto ec = ops.rename(staging, to)) {
      (void)ops.remove(staging);
      putBack();
      return FileError(osText("rename", staging, ec));
    }
  }
  if (auto synced = ops.flush(to.has_parent_path() ? to.parent_path() : fs::path(".")); !synced) {
    (void)ops.remove(to);
    putBack();
    return FileError(synced.error().text());
  }
  if (removeHard(ops, from)) {
    putBack();
    return lockedError();
  }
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
                       std::function<Status(std::string_view)> elevate)
    : dir_(std::move(dir)),
      ops_(ops ? std::move(ops) : std::make_shared<FileOps>()),
      now_(now ? std::move(now) : std::function<TimePoint()>(Clock::now)),
      elevate_(elevate ? std::move(elevate)
                       : std::function<Status(std::string_view)>(runElevated)) {
  platform::makeOwnerOnlyDirs(dir_);
  (void)reconcile();
}

namespace {

std::vector<QItem> decodeIndex(const Json& arr) {
  std::vector<QItem> out;
  if (!arr.is_array()) return out;
  for (const Json& v : arr) {
    if (!v.is_object()) continue;
    QItem q;
    decodeFields(v, q, kItemFields);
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

bool isID(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool somethingAt(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool regularAt(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

std::string u8text(const fs::path& p) { return platform::utf8(p); }

// The real path `p` would have: the deepest part that exists resolved
// (links and all), the rest appended as written.
std::string realPathOf(const fs::path& p) {
  std::error_code ec;
  fs::path existing = p;
  fs::path rest;
  while (!existing.empty() && !fs::exists(existing, ec)) {
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    if (!existing.has_parent_path() || existing.parent_path() == existing) break;
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, ec);
  if (ec) return u8text(p.lexically_normal());
  return u8text((rest.empty() ? real : real / rest).lexically_normal());
}

Json toJson(const QRecord& r) { return encodeFields(r, kRecordFields); }

}  // namespace

std::optional<QRecord> Quarantine::readRecord(const std::string& id) const {
  auto text = platform::readFile(recordFile(id));
  if (!text) return std::nullopt;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  QRecord r;
  decodeFields(*j, r, kRecordFields);
  if (r.ID != id) return std::nullopt;
  return r;
}

namespace {

// What tells one version of the index file from another without reading it.
struct FileStamp {
  bool present = false;
  std::uintmax_t size = 0;
  fs::file_time_type time{};
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const fs::path& p) {
  std::error_code ec;
  FileStamp s;
  s.size = fs::file_size(p, ec);
  if (ec) return {};
  s.time = fs::last_write_time(p, ec);
  if (ec) return {};
  s.present = true;
  return s;
}

// An item as it stands in the pretty-printed index: its own dump with every
// line moved one level in.
std::string indexPiece(const Json& item) {
  const std::string own = dumpJson(item, 1);
  std::string out;
  out.reserve(own.size() + 16);
  out += ' ';
  for (char c : own) {
    out += c;
    if (c == '\n') out += ' ';
  }
  return out;
}

}  // namespace

struct Quarantine::IndexView {
  // One item with its texts, shared by the views that list it unchanged, so
  // a change copies pointers rather than every item's strings.
  struct Entry {
    QItem item;
    std::string piece;    // its text in the file
    std::string compact;  // its text in the list answer
  };
  static std::shared_ptr<const Entry> entryOf(QItem q) {
    const Json j = toJson(q);
    return std::make_shared<const Entry>(Entry{std::move(q), indexPiece(j), dumpJson(j)});
  }

  FileStamp stamp;
  bool listed = false;   // the file holds a JSON array
  bool damaged = false;  // the file was read but is not a JSON array
  std::vector<std::shared_ptr<const Entry>> entries;

  // The list answer's text, written when it is first asked for: files
  // quarantined one after another change the index more often than the
  // page lists it.
  std::shared_ptr<const std::string> listText() const {
    std::call_once(listOnce_, [this] { list_ = makeList(); });
    return list_;
  }

  std::vector<QItem> items() const {
    std::vector<QItem> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e->item);
    return out;
  }

  // The entries of `all`, reusing those of `prev` for unchanged items.
  void fill(std::vector<QItem> all, const IndexView* prev) {
    std::unordered_map<std::string_view, std::size_t> known;
    if (prev != nullptr)
      for (std::size_t i = 0; i < prev->entries.size(); ++i) known.emplace(prev->entries[i]->item.ID, i);
    entries.reserve(all.size());
    for (auto& q : all) {
      auto it = known.find(q.ID);
      if (it != known.end() && prev->entries[it->second]->item == q) {
        entries.push_back(prev->entries[it->second]);
        continue;
      }
      entries.push_back(entryOf(std::move(q)));
    }
  }

  std::shared_ptr<const std::string> makeList() const {
    std::string text;
    if (!listed) {
      text = R"({"items":null})";
    } else {
      std::size_t n = 16;
      for (const auto& e : entries) n += e->compact.size() + 1;
      text.reserve(n);
      text += R"({"items":[)";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += ',';
        text += entries[i]->compact;
      }
      text += "]}";
    }
    return std::make_shared<const std::string>(std::move(text));
  }

  // The whole file, as dumpJson(array, 1) writes it.
  std::string fileText() const {
    if (entries.empty()) return "[]";
    std::size_t n = 4;
    for (const auto& e : entries) n += e->piece.size() + 2;
    std::string out;
    out.reserve(n);
    out += "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ",\n";
      out += entries[i]->piece;
    }
    out += "\n]";
    return out;
  }

 private:
  mutable std::once_flag listOnce_;
  mutable std::shared_ptr<const std::string> list_;
};

std::shared_ptr<const Quarantine::IndexView> Quarantine::readView() const {
  auto v = std::make_shared<IndexView>();
  // Stamped before reading: a change made meanwhile is read again next time.
  v->stamp = stampOf(indexFile());
  std::vector<QItem> items;
  if (auto text = platform::readFile(indexFile())) {
    auto j = parseJson(*text);
    v->listed = j && j->is_array();
    v->damaged = !v->listed;
    if (j) items = decodeIndex(*j);
  } else {
    v->stamp = {};
  }
  v->fill(std::move(items), nullptr);
  return v;
}

std::shared_ptr<const Quarantine::IndexView> Quarantine::view() const {
  const FileStamp now = stampOf(indexFile());
  {
    std::lock_guard lk(viewMu_);
    if (view_ && view_->stamp == now) return view_;
  }
  auto v = readView();
  std::lock_guard lk(viewMu_);
  view_ = v;
  return v;
}

std::vector<QItem> Quarantine::qIndex() const { return view()->items(); }

Status Quarantine::qSave(const std::vector<QItem>& items) {
  std::shared_ptr<const IndexView> prev;
  {
    std::lock_guard lk(viewMu_);
    prev = view_;
  }
  auto v = std::make_shared<IndexView>();
  v->listed = true;
  v->fill(items, prev.get());
  std::lock_guard lk(textMu_);
  fileText_ = v->fileText();
  return writeView(std::move(v));
}

Status Quarantine::qAppend(const QItem& item) {
  auto prev = view();
  auto v = std::make_shared<IndexView>();
  v->listed = true;
  v->entries.reserve(prev->entries.size() + 1);
  v->entries = prev->entries;
  v->entries.push_back(IndexView::entryOf(item));
  std::lock_guard lk(textMu_);
  // The text last written, when it is the text of the view this one adds
  // to, changes only at its end.
  if (textOf_ == prev && !prev->entries.empty() && fileText_.ends_with("\n]")) {
    fileText_.resize(fileText_.size() - 2);
    fileText_ += ",\n";
    fileText_ += v->entries.back()->piece;
    fileText_ += "\n]";
  } else {
    fileText_ = v->fileText();
  }
  return writeView(std::move(v));
}

Status Quarantine::writeView(std::shared_ptr<IndexView> v) {
  platform::makeOwnerOnlyDirs(dir_);
  // Not flushed to the disk: each start rebuilds what a crash of the system
  // could lose from the stored copies and their records, which are flushed
  // (see reconcileLocked), so a change pays for one flush, the record's.
  auto written = ops_->writeFile(indexFile(), fileText_, platform::Sync::cache);
  v->stamp = stampOf(indexFile());
  // Unwritten, or not where it was written: the file says what holds.
  const bool holds = written && v->stamp.present;
  textOf_ = holds ? v : nullptr;
  std::lock_guard lk(viewMu_);
  if (!holds) {
    view_.reset();
  } else {
    view_ = std::move(v);
  }
  return written;
}

Json Quarantine::listJson() const {
  auto v = view();
  Json j = Json::object();
  j["items"] = nullptr;
  if (!v->listed) return j;
  Json arr = Json::array();
  for (const auto& e : v->entries) arr.push_back(toJson(e->item));
  j["items"] = std::move(arr);
  return j;
}

std::shared_ptr<const std::string> Quarantine::listText() const { return view()->listText(); }

std::size_t Quarantine::reconcile() {
  std::lock_guard lk(mu_);
  return reconcileLocked();
}

std::size_t Quarantine::reconcileLocked() {
  platform::makeOwnerOnlyDirs(dir_);
  std::set<std::string> copies, records;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = u8text(it->path().filename());
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    // Half-written state files and partial copies of a move that never ended.
    if (name.ends_with(".tmp") || name.ends_with(".part")) {
      (void)ops_->remove(it->path());
      continue;
    }
    const std::string stem = u8text(it->path().stem());
    if (!isID(stem)) continue;
    if (name.ends_with(".tvq")) copies.insert(stem);
    if (name.ends_with(".json")) records.insert(stem);
  }

  bool changed = false;
  std::vector<QItem> items;
  if (auto text = platform::readFile(indexFile())) {
    auto j = parseJson(*text);
    if (j && j->is_array()) {
      items = decodeIndex(*j);
    } else {
      // Set aside before anything overwrites it; rebuilt from the copies below.
      fs::path aside = indexFile();
      aside += ".damaged-" + platform::setAsideStamp(now_());
      for (int n = 2; somethingAt(aside); ++n) {
        aside = indexFile();
        aside += ".damaged-" + platform::setAsideStamp(now_()) + "-" + std::to_string(n);
      }
      if (ops_->rename(indexFile(), aside)) return 0;  // keep it as it is; change nothing
      changed = true;
    }
  }

  // A listed item whose stored copy is gone was restored or deleted when
  // the process ended, or never moved at all: its original is where it was.
  std::set<std::string> listed;
  std::vector<QItem> kept;
  for (auto& q : items) {
    if (!copies.contains(q.ID) || listed.contains(q.ID)) {
      changed = true;
      continue;
    }
    listed.insert(q.ID);
    kept.push_back(std::move(q));
  }

  std::size_t relisted = 0;
  for (const auto& id : copies) {
    if (listed.contains(id)) continue;
    QItem q;
    q.ID = id;
    auto digest = hashFile(u8text(storedCopy(id)));
    if (!digest) continue;  // not ours to judge: left where it is, unlisted
    q.SHA256 = digest->Hex;
    if (auto rec = readRecord(id)) {
      q.Orig = rec->Orig;
      q.Time = rec->Time;
      // The copy was made but the original not yet removed: finish the move later.
      if (!q.Orig.empty() && regularAt(platform::fsPath(q.Orig))) {
        auto orig = hashFile(q.Orig);
        q.Pending = orig && orig->Hex == q.SHA256;
      }
    } else {
      auto mtime = fs::last_write_time(storedCopy(id), ec);
      q.Time = historyTime(ec ? now_()
                              : std::chrono::time_point_cast<Clock::duration>(
                                    std::chrono::file_clock::to_sys(mtime)));
    }
    kept.push_back(std::move(q));
    listed.insert(id);
    ++relisted;
    changed = true;
  }

  for (const auto& id : records)
    if (!copies.contains(id)) (void)ops_->remove(recordFile(id));
  // Items listed before items had records get one, so that the index is
  // never the only place that knows an original path.
  for (const auto& q : kept) {
    if (records.contains(q.ID) || q.Orig.empty()) continue;
    QRecord r;
    r.ID = q.ID;
    r.Orig = q.Orig;
    r.Time = q.Time;
    (void)ops_->writeFile(recordFile(q.ID), dumpJson(toJson(r), 1), platform::Sync::disk);
  }

  if (changed) (void)qSave(kept);
  return relisted;
}

std::vector<QItem> Quarantine::indexForChange() {
  if (view()->damaged) (void)reconcileLocked();
  return qIndex();
}

std::expected<QItem, Error> Quarantine::quarantine(const std::string& given) {
  std::lock_guard lk(mu_);
  // The name is recorded as the platform's text for it, which the index's
  // JSON holds unchanged whatever bytes the name has.
  const fs::path src = platform::fsPath(given);
  const std::string path = platform::utf8(src);
  {
    std::error_code ec;
    auto st = fs::symlink_status(src, ec);
    if (ec) return std::unexpected("stat " + path + ": " + ec.message());
    if (st.type() == fs::file_type::symlink)
      return std::unexpected(path + ": is a symbolic link; only regular files are quarantined");
    if (st.type() != fs::file_type::regular)
      return std::unexpected(path + ": not a regular file; only regular files are quarantined");
  }
  QRecord rec;
  {
    // The type and mode of the file itself, from an open that follows no link.
    auto in = platform::InputFile::open(src);
    if (!in) return std::unexpected(in.error().text);
    rec.Mode = in->mode();
  }
  // Damage is mended before this item's copy exists, so it is not listed twice.
  if (view()->damaged) (void)reconcileLocked();
  rec.ID = newID();
  rec.Orig = path;
  rec.Dir = realPathOf(src.parent_path());
  rec.Time = historyTime(now_());
  const fs::path copy = storedCopy(rec.ID);
  platform::makeOwnerOnlyDirs(dir_);
  // The intent first: a copy found after a crash is listed again from it.
  // Written straight under its own name: the move below waits for it to be
  // on the disk whole, and a record with no copy is dropped at start.
  if (auto w = ops_->writeNew(recordFile(rec.ID), dumpJson(toJson(rec), 1)); !w)
    return std::unexpected(w.error());
  auto dropRecord = [&] { (void)ops_->remove(recordFile(rec.ID)); };

  QItem item{rec.ID, path, "", rec.Time, false};
  fs::path staging = copy;
  staging += ".part";
  if (auto err = moveFile(*ops_, src, copy, staging)) {
    if (!err->is(lockedError())) {
      dropRecord();
      return std::unexpected(err->text());
    }
    item.Pending = true;
  }
  // Put back what was moved when the item cannot be completed.
  auto undo = [&] {
    if (item.Pending) {
      (void)ops_->remove(copy);
    } else if (!somethingAt(src)) {
      (void)moveFile(*ops_, copy, src);
    }
    if (!somethingAt(copy)) dropRecord();
  };
  // A link put in the file's place just before the rename moves as a link.
  if (!regularAt(copy)) {
    undo();
    return std::unexpected(path + ": not a regular file; only regular files are quarantined");
  }
  // The hash of the bytes stored, whatever was written to the file meanwhile.
  auto digest = hashFile(u8text(copy));
  if (!digest) {
    undo();
    return std::unexpected(digest.error());
  }
  item.SHA256 = digest->Hex;
  if (auto werr = qAppend(item); !werr) {
    // Without an index entry the copy would be unreachable: undo the move
    // so the file is either listed or back where it was.
    undo();
    return std::unexpected(werr.error());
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
    const fs::path orig = platform::fsPath(q.Orig);
    // Gone, or something else in its place (a link, another file): not ours to delete.
    auto now = regularAt(orig) ? hashFile(q.Orig) : std::expected<FileDigest, Error>(std::unexpected(""));
    if (!now || now->Hex != q.SHA256) {
      q.Pending = false;
      changed = true;
      continue;
    }
    if (!removeHard(*ops_, orig)) {
      q.Pending = false;
      changed = true;
    }
  }
  if (changed) (void)qSave(items);
}

Status Quarantine::forcePending(const std::string& id) {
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
  if (orig.empty()) return std::unexpected(Error("not found"));
  // The prompt may wait for the user for minutes: no lock is held here.
  if (auto done = elevate_("Remove-Item -LiteralPath " + psQuote(orig) + " -Force"); !done) return done;
  cleanupPending();
  return {};
}

Status Quarantine::restore(const std::string& id) {
  std::lock_guard lk(mu_);
  std::vector<QItem> items = indexForChange();
  auto it = std::find_if(items.begin(), items.end(), [&](const QItem& q) { return q.ID == id; });
  if (it == items.end()) return std::unexpected(Error("not found"));
  if (it->Orig.empty()) return std::unexpected(Error("the original place is not known"));
  const fs::path orig = platform::fsPath(it->Orig);
  const fs::path copy = storedCopy(id);
  const auto rec = readRecord(id);
  if (!somethingAt(orig)) {
    // A folder replaced by a link since would send the file elsewhere.
    auto sameFolder = [&] { return !rec || rec->Dir.empty() || realPathOf(orig.parent_path()) == rec->Dir; };
    if (!sameFolder())
      return std::unexpected(Error("the original folder now leads elsewhere (" + realPathOf(orig.parent_path()) + "), not restored"));
    std::error_code ec;
    if (orig.has_parent_path()) fs::create_directories(orig.parent_path(), ec);
    if (!sameFolder())
      return std::unexpected(Error("the original folder now leads elsewhere (" + realPathOf(orig.parent_path()) + "), not restored"));
    if (auto err = moveFile(*ops_, copy, orig)) {
      if (err->is(lockedError())) {
        // The bytes are back but the stored copy cannot go: take the new
        // file away again so that listed still means stored, and only once.
        (void)ops_->remove(orig);
        return std::unexpected(Error("remove " + u8text(copy) + ": the stored copy cannot be removed; not restored"));
      }
      return std::unexpected(Error(err->text()));
    }
    if (rec && rec->Mode != 0) ops_->restorePerms(orig, static_cast<fs::perms>(rec->Mode));
    items.erase(it);
    if (auto werr = qSave(items); !werr) {
      // Still listed: the file goes back into the quarantine.
      (void)moveFile(*ops_, orig, copy);
      return werr;
    }
    (void)ops_->remove(recordFile(id));
    return {};
  }
  if (it->Pending) {
    if (auto rerr = removeHard(*ops_, copy)) return std::unexpected(Error(rerr->text()));
    items.erase(it);
    if (auto werr = qSave(items); !werr) return werr;
    (void)ops_->remove(recordFile(id));
    return {};
  }
  return std::unexpected(Error("exists"));
}

Status Quarantine::deleteQ(const std::string& id) {
  std::lock_guard lk(mu_);
  std::vector<QItem> items = indexForChange();
  auto it = std::find_if(items.begin(), items.end(), [&](const QItem& q) { return q.ID == id; });
  if (it == items.end()) return std::unexpected(Error("not found"));
  if (auto rerr = removeHard(*ops_, storedCopy(id))) return std::unexpected(Error(rerr->text()));
  items.erase(it);
  if (auto werr = qSave(items); !werr) return werr;
  (void)ops_->remove(recordFile(id));
  return {};
}

}  // namespace kes
