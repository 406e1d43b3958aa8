#include "engine/scancache.h"

#include <algorithm>

#include "core/json.h"
#include "core/version.h"
#include "platform/filetime.h"

namespace kes {
namespace fs = std::filesystem;

std::string engineVersion() { return std::string(kVersion) + "+" + std::to_string(kEngineRevision); }

namespace {

// The file: {"engine": text, "entries": [entry, ...]}, each entry an array
// (the file holds tens of thousands of them) of path, size, mtime, volume,
// id, last use, SHA-256, score, verdict and findings (null when none).
constexpr std::size_t kEntryFields = 10;

// A JSON string as dumpJson writes it. Most paths and every hash are plain
// printable ASCII, written as they are; anything else goes through the
// library, so escapes and damaged UTF-8 come out the same.
void appendString(std::string& out, const std::string& s) {
  const bool plain = std::ranges::all_of(s, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += dumpJson(Json(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

template <class T>
bool number(const Json& j, T& out) {
  if (!j.is_number_integer()) return false;
  out = j.get<T>();
  return true;
}

}  // namespace

ScanCache::ScanCache(fs::path file, std::string engine, std::size_t limit)
    : file_(std::move(file)), engine_(std::move(engine)), limit_(std::max<std::size_t>(limit, 1)) {}

void ScanCache::load() {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file_, ec))) return;
  auto text = platform::readFile(file_);
  std::optional<Json> j;
  if (text) j = parseJson(*text);
  const Json* entries = j && j->is_object() ? findKey(*j, "entries") : nullptr;
  const Json* engine = j && j->is_object() ? findKey(*j, "engine") : nullptr;
  if (entries == nullptr || !entries->is_array() || engine == nullptr || !engine->is_string()) {
    // Kept aside for a look, not overwritten; the next save starts anew.
    (void)platform::setAside(file_);
    std::lock_guard lk(mu_);
    map_.clear();
    ++changes_;
    return;
  }
  std::lock_guard lk(mu_);
  map_.clear();
  if (engine->get_ref<const std::string&>() != engine_) {
    // Judged by another engine: none of it holds now.
    ++changes_;
    return;
  }
  for (const auto& e : *entries) {
    if (!e.is_array() || e.size() != kEntryFields || !e[0].is_string() || !e[6].is_string() ||
        !e[8].is_string())
      continue;
    Entry en;
    if (!number(e[1], en.id.size) || !number(e[2], en.id.mtime) || !number(e[3], en.id.volume) ||
        !number(e[4], en.id.id) || !number(e[5], en.used) || !number(e[7], en.score))
      continue;
    en.sha256 = e[6].get<std::string>();
    en.verdict = e[8].get<std::string>();
    if (en.sha256.size() != 64) continue;
    bool ok = e[9].is_null() || e[9].is_array();
    if (e[9].is_array()) {
      for (const auto& f : e[9]) {
        auto got = findingFromJson(f);
        if (!got) ok = false;
        else en.findings.push_back(std::move(*got));
      }
    }
    if (!ok) continue;
    map_.insert_or_assign(e[0].get<std::string>(), std::move(en));
  }
  // The stored use counters only rank the entries: numbered again from 1 in
  // their order, so a counter near its end (a file edited by hand) cannot
  // wrap and make the next entry stored look the least recently used.
  std::vector<std::pair<std::uint64_t, Entry*>> order;
  order.reserve(map_.size());
  for (auto& [k, v] : map_) order.emplace_back(v.used, &v);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  clock_ = 0;
  for (auto& [used, e] : order) e->used = ++clock_;
  trimLocked();
}

std::optional<FileResult> ScanCache::lookup(const std::string& path, const platform::FileIdentity& id) {
  std::lock_guard lk(mu_);
  auto it = map_.find(path);
  if (it == map_.end() || !(it->second.id == id)) return std::nullopt;
  it->second.used = ++clock_;
  FileResult r;
  r.Path = path;
  r.Size = static_cast<std::int64_t>(id.size);
  r.SHA256 = it->second.sha256;
  r.Score = it->second.score;
  r.Verdict = it->second.verdict;
  r.Findings = it->second.findings;
  return r;
}

void ScanCache::store(const std::string& path, const platform::FileIdentity& id, const FileResult& r) {
  // Copied before the lock is taken: the scan workers share it.
  Entry fresh{id, r.SHA256, r.Score, r.Verdict, r.Findings, 0};
  std::lock_guard lk(mu_);
  Entry& e = map_[path];
  e = std::move(fresh);
  e.used = ++clock_;
  ++changes_;
  trimLocked();
}

void ScanCache::trimLocked() {
  if (map_.size() <= limit_) return;
  // Down to nine tenths of the limit at once, so the next stores do not
  // each pay for a sort.
  const std::size_t keep = limit_ - limit_ / 10;
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  order.reserve(map_.size());
  for (const auto& [k, v] : map_) order.emplace_back(v.used, &k);
  const std::size_t drop = map_.size() - keep;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end());
  std::vector<std::string> gone;
  gone.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) gone.push_back(*order[i].second);
  for (const auto& k : gone) map_.erase(k);
  ++changes_;
}

Status ScanCache::save() {
  std::lock_guard save(saveMu_);
  if (closed_) return {};
  std::string text;
  {
    std::lock_guard lk(mu_);
    if (changes_ == 0) return {};
    changes_ = 0;
    saveDue_.store(dueFromNow(), std::memory_order_relaxed);
    // Written entry by entry, the text a dump of the whole document would
    // give: tens of thousands of entries as a document tree cost more than
    // the scan of small files that made them.
    text.reserve(64 + map_.size() * 160);
    text += "{\"engine\":";
    appendString(text, engine_);
    text += ",\"entries\":[";
    bool first = true;
    for (const auto& [path, e] : map_) {
      if (!first) text += ',';
      first = false;
      text += '[';
      appendString(text, path);
      for (const std::string& n : {std::to_string(e.id.size), std::to_string(e.id.mtime),
                                   std::to_string(e.id.volume), std::to_string(e.id.id),
                                   std::to_string(e.used)}) {
        text += ',';
        text += n;
      }
      text += ',';
      appendString(text, e.sha256);
      text += ',';
      text += std::to_string(e.score);
      text += ',';
      appendString(text, e.verdict);
      text += ',';
      text += e.findings.empty() ? std::string("null") : dumpJson(findingsJson(e.findings));
      text += ']';
    }
    text += "]}";
  }
  auto w = platform::writeStateFile(file_, text);
  if (!w) {
    // Tried again at the next save.
    std::lock_guard lk(mu_);
    ++changes_;
    return std::unexpected(w.error());
  }
  return {};
}

void ScanCache::saveSoon() {
  if (std::chrono::steady_clock::now().time_since_epoch().count() < saveDue_.load(std::memory_order_relaxed))
    return;
  {
    std::lock_guard lk(mu_);
    if (changes_ == 0) return;
  }
  (void)save();
}

void ScanCache::close() {
  (void)save();
  std::lock_guard save(saveMu_);
  closed_ = true;
}

std::size_t ScanCache::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

namespace {

// The cache around one scan of the version `before`: its stored result, or
// else the scan, remembered only when `after` (the identity once the scan
// is over) shows the same version. A file changed within the last moments
// may change again within the same tick of the file system's clock,
// keeping its size and time: only versions older than that are remembered.
template <class After, class Scan>
std::expected<std::optional<FileResult>, Error> throughCache(ScanCache& cache, const std::string& path,
                                                                   const platform::FileIdentity& before,
                                                                   const After& after, const Scan& scan) {
  if (auto hit = cache.lookup(path, before)) return std::optional<FileResult>(std::move(*hit));
  auto r = scan();
  if (r && *r && !(*r)->SHA256.empty()) {
    if (auto now = after(); now && *now == before && platform::sinceWritten(*now) > std::chrono::seconds(2))
      cache.store(path, before, **r);
  }
  return r;
}

}  // namespace

std::expected<std::optional<FileResult>, Error> cachedScan(ScanCache* cache, const std::string& path,
                                                                 const LocalScan& scan) {
  if (cache == nullptr) return scan(path);
  const auto before = platform::fileIdentity(platform::fsPath(path));
  if (!before) return scan(path);
  return throughCache(
      *cache, path, *before, [&] { return platform::fileIdentity(platform::fsPath(path)); },
      [&] { return scan(path); });
}

std::expected<std::optional<FileResult>, Error> cachedScanFile(ScanCache* cache, const std::string& path,
                                                                     const OpenScan& scan) {
  return cachedScanFile(cache, path, platform::InputFile::open(platform::fsPath(path)), scan);
}

std::expected<std::optional<FileResult>, Error> cachedScanFile(
    ScanCache* cache, const std::string& path, std::expected<platform::InputFile, platform::OpenError> file,
    const OpenScan& scan) {
  if (!file) {
    if (file.error().kind != platform::OpenError::Kind::System) return std::optional<FileResult>{};
    // Unreadable now: what the path-based form would answer.
    if (cache != nullptr)
      if (const auto id = platform::fileIdentity(platform::fsPath(path)))
        if (auto hit = cache->lookup(path, *id)) return std::optional<FileResult>(std::move(*hit));
    return std::unexpected(file.error().text);
  }
  if (cache == nullptr) return scan(path, *file);
  const auto before = file->identityAtOpen();
  if (!before) return scan(path, *file);
  // The bytes read are those of the open file, so its own identity after
  // the read is the one that tells.
  return throughCache(
      *cache, path, *before, [&] { return file->identity(); }, [&] { return scan(path, *file); });
}

}  // namespace kes
