// VirusTotal: the lookup of one file's hash with the user's own API key,
// rate-limited to what a free key allows, and how its engine counts become
// one finding.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/result.h"
#include "platform/error.h"

namespace kes {

inline constexpr const char* kVTPath = "/api/v3/files/";
inline constexpr std::size_t kVTReadLimit = 2097152;
inline constexpr std::chrono::seconds kVTTimeout{20};
inline constexpr int kVTBurst = 4;
inline constexpr std::chrono::seconds kVTRefill{15};
inline constexpr std::chrono::seconds kVTTokenWait{180};

// The service address this build was configured with (KES_VT_URL).
std::string vtServiceUrl();

// What one lookup learnt: whether VirusTotal knows the file, its engine
// counts and its suggested label (may be empty).
struct VTOutcome {
  bool Found = false;
  int Malicious = 0;
  int Suspicious = 0;
  int Total = 0;  // malicious + suspicious + undetected + harmless
  std::string Label;
  bool operator==(const VTOutcome&) const = default;
};

// A bucket of `capacity` tokens, full at the start, gaining one every
// `every` (a token beyond the capacity is dropped). Refills are counted
// from the time asked, at fixed steps from the start, so no task ticks and
// a test gives the times itself. Callers are served in the order they ask.
class TokenBucket {
 public:
  using Time = std::chrono::steady_clock::time_point;
  TokenBucket(int capacity, std::chrono::steady_clock::duration every, Time start);

  // Reserves the next token for a caller asking at `now`: the time it may
  // go (`now` when a token is there). Nothing, and nothing reserved, when
  // that time is more than `maxWait` away.
  std::optional<Time> reserve(Time now, std::chrono::steady_clock::duration maxWait);

 private:
  std::mutex mu_;
  int capacity_;
  std::chrono::steady_clock::duration every_;
  Time last_;   // the last refill step counted
  int tokens_;  // below zero: tokens already promised to waiting callers
};

// The HTTPS client of VirusTotal and its token bucket, shared by every
// lookup. Certificates are always verified: against `caFile` when given,
// else the system's trust store.
class VtClient {
 public:
  struct Options {
    std::string baseUrl = vtServiceUrl();
    std::string caFile;
    std::chrono::milliseconds timeout = kVTTimeout;
    std::chrono::steady_clock::duration refill = kVTRefill;
    // How a caller waits for its reserved token.
    std::function<void(TokenBucket::Time)> sleepUntil;
  };
  VtClient();
  explicit VtClient(Options o);

  // Takes a token (failing with "rate limit" when none would come within
  // kVTTokenWait) and GETs the report of `hash`.
  std::expected<VTOutcome, Error> lookup(std::string_view hash, std::string_view key);

 private:
  Options o_;
  TokenBucket bucket_;
};

// Asks VirusTotal about one SHA-256 with the user's key. Errors: "no key"
// (the key is not 64 hexadecimal characters; no token is taken), "rate
// limit", "vt " and the HTTP status for any status but 200 and 404, the
// transport error or the decoding error. A 404 is an unknown file.
std::expected<VTOutcome, Error> vtLookup(VtClient& client, std::string_view hash,
                                               std::string_view key);

// Decodes a file report: found, with the four counts and the label.
std::expected<VTOutcome, Error> parseVT(std::string_view body);

// Adds the one VirusTotal finding for `o` to `r` and finishes it.
void applyVT(FileResult& r, const VTOutcome& o);

}  // namespace kes
