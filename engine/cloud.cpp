/*
 * Talks to the hash-reputation service and turns its answers into findings. cloudLookup splits the
 * hashes into batches, posts each batch through CloudClient::post and decodes the answer strictly
 * with decodeCloudAnswer. It merges the results into one table, and applyCloud then looks up each
 * result's SHA-256 in it. A failed or malformed answer ends the lookup with outcome "fail".
 */
#include "engine/cloud.h"

#include "core/text.h"
#include "platform/platform.h"

#ifndef KES_CLOUD_URL
#define KES_CLOUD_URL "https://hash-reputation.invalid"
#endif

namespace kes {

std::string cloudServiceUrl() { return KES_CLOUD_URL; }

CloudClient::CloudClient(std::string baseUrl, std::string caFile, std::chrono::milliseconds timeout)
    : base_(std::move(baseUrl)), ca_(std::move(caFile)), timeout_(timeout) {}

namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::expected<HttpAnswer, Error> CloudClient::post(const std::string& body) const {
  if (base_.rfind("https://", 0) != 0)
    return std::unexpected("cloud address is not https: " + base_);
  // The service's path is fixed; only the scheme, host and port of the
  // configured address are used.
  const std::string origin = base_.substr(0, base_.find('/', 8));
  std::string host = origin.substr(8);
  host = host.substr(0, host.find(':'));
  // The reserved top-level name never resolves (RFC 6761); the placeholder
  // address of an unconfigured build fails here without asking a resolver.
  std::string lower = lowerAscii(host);
  if (lower == "invalid" || endsWith(lower, ".invalid"))
    return std::unexpected("no such host: " + host);
  auto res = platform::httpsPost(origin + kCloudPath, body, "application/json", timeout_, ca_);
  if (!res) return std::unexpected("cloud request: " + res.error().text());
  return HttpAnswer{res->status, std::move(res->body)};
}

namespace {

// One hash's answer; nothing when a member has the wrong type, which makes
// the whole answer a failure rather than a silent "not known".
std::optional<Cloud> decodeCloud(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Cloud c;
  // An absent "known" leaves Known false. A null signature or null tags counts as absent, but a
  // null "known" fails.
  if (const Json* k = findKey(v, "known"); k != nullptr) {
    if (!k->is_boolean()) return std::nullopt;
    c.Known = k->get<bool>();
  }
  if (const Json* sig = findKey(v, "signature"); sig != nullptr && !sig->is_null()) {
    if (!sig->is_string()) return std::nullopt;
    c.Signature = sig->get<std::string>();
  }
  if (const Json* t = findKey(v, "tags"); t != nullptr && !t->is_null()) {
    if (!t->is_array()) return std::nullopt;
    for (const Json& x : *t) {
      if (!x.is_string()) return std::nullopt;
      c.Tags.push_back(x.get<std::string>());
    }
  }
  return c;
}

// A member that must be a boolean: absent reads false, another type fails.
bool boolMember(const Json& obj, std::string_view key, bool& out) {
  const Json* m = findKey(obj, key);
  if (m == nullptr) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

}  // namespace

std::optional<CloudAnswer> decodeCloudAnswer(std::string_view body) {
  auto j = parseJson(body);
  bool ok = false;
  CloudAnswer out;
  // A missing "ok" reads as false and so fails like an explicit false; a missing "available" also
  // reads as false.
  if (!j || !j->is_object() || !boolMember(*j, "ok", ok) || !boolMember(*j, "available", out.available) || !ok)
    return std::nullopt;
  // A missing or null "results" gives an empty table rather than a failure.
  if (const Json* res = findKey(*j, "results"); res != nullptr && !res->is_null()) {
    if (!res->is_object()) return std::nullopt;
    for (const auto& [h, v] : res->items()) {
      auto c = decodeCloud(v);
      if (!c) return std::nullopt;
      out.results[h] = std::move(*c);
    }
  }
  return out;
}

CloudLookup cloudLookup(const CloudClient& client, bool cloudOn,
                        const std::vector<std::string>& hashes) {
  // With the cloud off nothing is sent and no table is returned, so applyCloud leaves every result
  // alone.
  if (!cloudOn) return {std::nullopt, "off"};
  CloudLookup out{CloudTable{}, "ok"};
  // 250 hashes make three requests, for 0–99, 100–199 and 200–249. An empty list makes none and
  // gives an empty table with outcome "ok".
  for (std::size_t at = 0; at < hashes.size(); at += kCloudBatch) {
    const std::size_t end = std::min(hashes.size(), at + kCloudBatch);
    Json req = Json::object();
    req["hashes"] = Json::array();
    for (std::size_t i = at; i < end; ++i) req["hashes"].push_back(hashes[i]);
    auto ans = client.post(dumpJson(req));
    // A failed batch ends the lookup, and the table keeps whatever earlier batches merged.
    if (!ans || ans->status != 200) {
      out.outcome = "fail";
      return out;
    }
    auto decoded = decodeCloudAnswer(ans->body);
    if (!decoded) {
      out.outcome = "fail";
      return out;
    }
    // std::map::merge keeps a key already in the table, so a hash answered twice keeps its first
    // answer.
    out.table->merge(decoded->results);
    const bool available = decoded->available;
    // Once a batch reports the service unavailable, the outcome stays "off" for the remaining
    // batches, which are still sent.
    if (!available) out.outcome = "off";
  }
  return out;
}

std::string cloudLabel(const Cloud& c) {
  // A signature wins over tags. Tags {"a", "b"} give "a, b"; no signature and no tags give an
  // empty label.
  if (!c.Signature.empty()) return c.Signature;
  std::string label;
  for (const auto& t : c.Tags) {
    if (!label.empty()) label += ", ";
    label += t;
  }
  return label;
}

void applyCloud(FileResult& r, const std::optional<CloudTable>& table) {
  if (!table) return;
  auto it = table->find(r.SHA256);
  // A hash that is missing or not Known adds nothing, and the result is not finished again.
  if (it == table->end() || !it->second.Known) return;
  const std::string label = cloudLabel(it->second);
  // With a label the finding is critical (cloud_known). A known hash without a label gets a high
  // cloud_reported finding instead.
  if (!label.empty()) {
    r.add({"critical", "cloud_known", "הקובץ מוכר במאגר נוזקות MalwareBazaar כ-" + label,
           "Known in the MalwareBazaar malware database as " + label, 0, ""});
  } else {
    r.add({"high", "cloud_reported",
           "הקובץ דווח למאגר הנוזקות MalwareBazaar, אבל בלי זיהוי של משפחת נוזקה — בדוק אותו ב-VirusTotal",
           "The file was reported to the MalwareBazaar database, but without an identified malware "
           "family — check it on VirusTotal",
           0, ""});
  }
  r.finish();
}

void applyCloud(std::vector<FileResult>& results, const std::optional<CloudTable>& table) {
  for (auto& r : results) applyCloud(r, table);
}

}  // namespace kes
