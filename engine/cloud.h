// The hash-reputation service: its HTTPS client, the batched lookup that
// scan runs and real-time checks make, and how its answers become findings.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "engine/result.h"

namespace kes {

// What the service knows about one hash.
struct Cloud {
  bool Known = false;
  std::string Signature;          // malware family, may be empty
  std::vector<std::string> Tags;  // may be empty
};

// Answers by lowercase hex SHA-256.
using CloudTable = std::map<std::string, Cloud>;

// The answers of one lookup and its outcome word: "ok", "off" or "fail".
// `table` is absent when the cloud switch is off.
struct CloudLookup {
  std::optional<CloudTable> table;
  std::string outcome;
};

inline constexpr std::size_t kCloudBatch = 100;
inline constexpr std::chrono::seconds kCloudTimeout{60};
inline constexpr const char* kCloudPath = "/api/hub/hash-check";

// The service address this build was configured with (KES_CLOUD_URL).
std::string cloudServiceUrl();

// HTTP status and body of one answer.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// The HTTPS client of the reputation service. Certificates are always
// verified: against `caFile` when given, else the system's trust store.
class CloudClient {
 public:
  explicit CloudClient(std::string baseUrl = cloudServiceUrl(), std::string caFile = {},
                       std::chrono::milliseconds timeout = kCloudTimeout);
  // POSTs `body` (JSON) to kCloudPath; the transport error on failure.
  std::expected<HttpAnswer, Error> post(const std::string& body) const;
  const std::string& baseUrl() const { return base_; }

 private:
  std::string base_, ca_;
  std::chrono::milliseconds timeout_;
};

// One answer body of the service, decoded strictly: nothing unless it is an
// object whose "ok" is true and whose members all have their types.
struct CloudAnswer {
  bool available = false;
  CloudTable results;
};
std::optional<CloudAnswer> decodeCloudAnswer(std::string_view body);

// Asks the service about `hashes` in batches of kCloudBatch, one after the
// other. With `cloudOn` false nothing is sent and the outcome is "off".
CloudLookup cloudLookup(const CloudClient& client, bool cloudOn,
                        const std::vector<std::string>& hashes);

// The label of a known sample: its signature, else its tags joined by ", ".
std::string cloudLabel(const Cloud& c);
// Adds the cloud finding to a result whose hash is known and finishes it.
void applyCloud(FileResult& r, const std::optional<CloudTable>& table);
void applyCloud(std::vector<FileResult>& results, const std::optional<CloudTable>& table);

}  // namespace kes
