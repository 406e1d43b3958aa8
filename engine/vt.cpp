/*
 * Looks up one SHA-256 on VirusTotal over HTTPS and turns the report into a finding. lookup checks
 * the key and the hash, reserves a slot in the shared TokenBucket, sleeps until that slot if it
 * lies ahead, checks the configured address, sends the GET and gives a 200 body to parseVT.
 * applyVT maps the decoded outcome to exactly one finding, chosen by the malicious count.
 */
#include "engine/vt.h"

#include <limits>
#include <thread>

#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/https.h"
#include "platform/platform.h"

#ifndef KES_VT_URL
#define KES_VT_URL "https://www.virustotal.com"
#endif

namespace kes {

std::string vtServiceUrl() { return KES_VT_URL; }

TokenBucket::TokenBucket(int capacity, std::chrono::steady_clock::duration every, Time start)
    : capacity_(capacity), every_(every), last_(start), tokens_(capacity) {}

std::optional<TokenBucket::Time> TokenBucket::reserve(Time now, std::chrono::steady_clock::duration maxWait) {
  std::lock_guard lk(mu_);
  // Only whole refill steps since last_ are counted, and last_ moves forward by exactly those
  // steps, so a partial step carries over to the next call instead of being lost.
  if (now > last_ && every_.count() > 0) {
    const auto steps = (now - last_) / every_;
    // Steps first pay the tokens promised to waiting callers; what the
    // bucket cannot hold is dropped.
    const long long gained = std::min<long long>(steps, capacity_ - static_cast<long long>(tokens_));
    tokens_ += static_cast<int>(std::max<long long>(gained, 0));
    last_ += steps * every_;
  }
  if (tokens_ > 0) {
    --tokens_;
    return now;
  }
  // The caller gets the step after those already promised.
  const Time at = last_ + (1 - tokens_) * every_;
  // The check comes before the decrement, so a refused caller leaves no promise behind.
  if (at - now > maxWait) return std::nullopt;
  --tokens_;
  return at;
}

VtClient::VtClient() : VtClient(Options{}) {}

VtClient::VtClient(Options o)
    : o_(std::move(o)), bucket_(kVTBurst, o_.refill, std::chrono::steady_clock::now()) {
  // Tests supply their own sleepUntil; the default blocks the calling thread.
  if (!o_.sleepUntil) o_.sleepUntil = [](TokenBucket::Time t) { std::this_thread::sleep_until(t); };
}

namespace {

bool isHash(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::expected<VTOutcome, Error> VtClient::lookup(std::string_view hash, std::string_view key) {
  if (!isVTKey(key)) return failure("no key");
  // Only a hash ever goes into the address.
  if (!isHash(hash)) return failure("bad hash");
  auto at = bucket_.reserve(std::chrono::steady_clock::now(), kVTTokenWait);
  if (!at) return failure("rate limit");
  // The wait happens in the caller's thread, after the token is reserved and before any network
  // work.
  if (*at > std::chrono::steady_clock::now()) o_.sleepUntil(*at);

  const std::string& base = o_.baseUrl;
  if (base.rfind("https://", 0) != 0) return failure("VirusTotal address is not https");
  const std::string origin = base.substr(0, base.find('/', 8));
  std::string host = lowerAscii(origin.substr(8));
  host = host.substr(0, host.find(':'));
  // An unconfigured build names a reserved host that never resolves
  // (RFC 6761); it fails here without asking a resolver.
  if (host == "invalid" || endsWith(host, ".invalid")) return failure("no such host: " + host);

  // The key travels in its header alone, never in the address or an error.
  auto res = platform::httpsGet(origin + kVTPath + lowerAscii(hash), {{"x-apikey", std::string(key)}},
                                o_.timeout, kVTReadLimit, o_.caFile);
  if (!res) return failure("VirusTotal request: " + res.error().text());
  // A 404 means VirusTotal does not know the file: Found stays false and every count stays 0.
  if (res->status == 404) return VTOutcome{};
  if (res->status != 200) return failure("vt " + std::to_string(res->status));
  return parseVT(res->body);
}

std::expected<VTOutcome, Error> vtLookup(VtClient& client, std::string_view hash,
                                               std::string_view key) {
  return client.lookup(hash, key);
}

namespace {

// The member `key` of an object: absent or null is nothing, anything but
// an object is an error.
std::expected<const Json*, Error> object(const Json* parent, const char* key) {
  if (parent == nullptr) return nullptr;
  auto it = parent->find(key);
  if (it == parent->end() || it->is_null()) return nullptr;
  if (!it->is_object()) return failure(std::string("decode: ") + key + " is not an object");
  return &*it;
}

// A count: absent or null is 0; a negative, fractional or oversized number
// or another type is an error.
std::expected<int, Error> count(const Json* stats, const char* key) {
  if (stats == nullptr) return 0;
  auto it = stats->find(key);
  if (it == stats->end() || it->is_null()) return 0;
  // The unsigned test comes first. A negative integer fails the signed range test, and a floating
  // value passes neither, so both are errors. The cap of 1000000 keeps the int cast and the later
  // sum in range.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 1000000) return static_cast<int>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 1000000)
    return static_cast<int>(it->get<std::int64_t>());
  return failure(std::string("decode: ") + key + " is not a count");
}

}  // namespace

std::expected<VTOutcome, Error> parseVT(std::string_view body) {
  auto j = parseJson(body);
  if (!j) return failure("decode: not JSON");
  if (!j->is_object()) return failure("decode: not an object");
  // object() gives nothing for a null parent, so a missing level leaves every level below it empty
  // and its counts 0, while Found is still set.
  auto data = object(&*j, "data");
  if (!data) return failure(data.error());
  auto attrs = object(*data, "attributes");
  if (!attrs) return failure(attrs.error());
  auto stats = object(*attrs, "last_analysis_stats");
  if (!stats) return failure(stats.error());
  auto cls = object(*attrs, "popular_threat_classification");
  if (!cls) return failure(cls.error());

  VTOutcome o;
  o.Found = true;
  int undetected = 0, harmless = 0;
  for (auto [key, out] : {std::pair{"malicious", &o.Malicious}, std::pair{"suspicious", &o.Suspicious},
                          std::pair{"undetected", &undetected}, std::pair{"harmless", &harmless}}) {
    auto n = count(*stats, key);
    if (!n) return failure(n.error());
    *out = *n;
  }
  // applyVT shows Total as the engine count; Suspicious is part of it but has no effect on the
  // severity.
  o.Total = o.Malicious + o.Suspicious + undetected + harmless;
  if (*cls != nullptr) {
    auto it = (*cls)->find("suggested_threat_label");
    if (it != (*cls)->end() && !it->is_null()) {
      if (!it->is_string()) return failure("decode: suggested_threat_label is not text");
      o.Label = it->get<std::string>();
    }
  }
  return o;
}

void applyVT(FileResult& r, const VTOutcome& o) {
  const std::string total = std::to_string(o.Total);
  const std::string mal = std::to_string(o.Malicious);
  Finding f;
  // Severity depends on Malicious alone: 4 or more is critical, 0 is informational and 1 to 3 is
  // medium. For example, 2 of 70 engines gives vt_some.
  if (!o.Found) {
    f = {"info", "vt_unknown", "VirusTotal עוד לא מכיר את הקובץ הזה (קובץ חדש או נדיר)",
         "VirusTotal hasn't seen this file yet (new or rare file)", 0, ""};
  } else if (o.Malicious >= 4) {
    const std::string label = o.Label.empty() ? "" : " — " + o.Label;
    f = {"critical", "vt_malicious", "VirusTotal: " + mal + " מתוך " + total + " מנועי אנטי-וירוס מזהים נוזקה" + label,
         "VirusTotal: " + mal + " of " + total + " antivirus engines detect malware" + label, 0, ""};
  } else if (o.Malicious == 0) {
    f = {"info", "vt_clean", "VirusTotal: 0 מתוך " + total + " מנועים מזהים בעיה",
         "VirusTotal: 0 of " + total + " engines detect a problem", 0, ""};
  } else {
    f = {"med", "vt_some",
         "VirusTotal: " + mal + " מתוך " + total + " מנועים מסמנים את הקובץ (מעט — יכול להיות גם זיהוי שגוי)",
         "VirusTotal: " + mal + " of " + total + " engines flag the file (few — could be a false positive)", 0, ""};
  }
  r.add(std::move(f));
  r.finish();
}

}  // namespace kes
