/*
 * Small helpers over nlohmann::json and OpenSSL: serialization, two parsers (one for a whole text,
 * one for its first value), base64, ASCII trimming and lowering, case-insensitive key lookup, and
 * an RFC 3339 local-time formatter. The readKey overloads share one rule: the field keeps its
 * prior value when the key is missing or holds another type, so callers preset their defaults.
 */
#include "app/jsonutil.h"

#include <cstdio>

#include <openssl/evp.h>

#include "platform/platform.h"

namespace kes {

std::string dumpJson(const Json& value, int indent) {
  // ensure_ascii is off, and invalid UTF-8 is replaced with U+FFFD instead of throwing.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parseFirstValue(std::string_view text) {
  // A SAX parse in non-strict mode stops after the first complete value.
  Json result;
  // The second argument turns exceptions off; errors surface through is_errored.
  nlohmann::detail::json_sax_dom_parser<Json> sax(result, false);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, false);
  if (!ok || sax.is_errored()) return std::nullopt;
  return result;
}

std::optional<Json> parseJson(std::string_view text) {
  // With exceptions off, a failed parse returns a discarded value. The whole text must be one
  // value, so trailing text fails here, unlike in parseFirstValue.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string base64Encode(std::string_view in) {
  // Four characters per three bytes rounded up, plus one for the NUL that EVP_EncodeBlock writes:
  // 5 bytes need 9. The resize drops that NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  // Only whole four-character groups are accepted. Empty input passes and yields an empty string.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as data; drop what it stands for.
  if (!in.empty() && in.back() == '=') --len;
  // For an 8-character input ending in "==", EVP_DecodeBlock returns 6 and `len` becomes 4.
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  // A fixed set of ASCII whitespace, independent of locale.
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Only A–Z change, so UTF-8 bytes pass through untouched.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const Json* findKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  const std::string want = lowerAscii(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // The size test skips the lowering for most keys. When keys differ only by case, the last one
    // the iteration visits wins.
    if (it.key().size() == want.size() && lowerAscii(it.key()) == want) found = &it.value();
  }
  return found;
}

void readKey(const Json& obj, std::string_view key, bool& field) {
  if (const Json* v = findKey(obj, key); v && v->is_boolean()) field = v->get<bool>();
}
void readKey(const Json& obj, std::string_view key, std::string& field) {
  if (const Json* v = findKey(obj, key); v && v->is_string()) field = v->get<std::string>();
}
void readKey(const Json& obj, std::string_view key, std::int64_t& field) {
  if (const Json* v = findKey(obj, key); v && v->is_number_integer()) {
    // An unsigned value above INT64_MAX is ignored instead of wrapping; floating-point numbers
    // never match is_number_integer.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) return;
    field = v->get<std::int64_t>();
  }
}
void readKey(const Json& obj, std::string_view key, int& field) {
  // Starting from the current value keeps it when the key is absent; a value outside int's range,
  // such as 3000000000, also leaves the field unchanged.
  std::int64_t v = field;
  readKey(obj, key, v);
  if (v >= INT32_MIN && v <= INT32_MAX) field = static_cast<int>(v);
}

std::string rfc3339(TimePoint t) {
  using namespace std::chrono;
  // floor keeps `nanos` non-negative even for times before the epoch.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm = platform::localTime(tt);
  long off = platform::utcOffsetSeconds(tt);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (off == 0) {
    out += 'Z';
  } else {
    char z[32];
    long a = off < 0 ? -off : off;
    // An offset of 19800 seconds gives "+05:30"; seconds beyond whole minutes are dropped.
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

}  // namespace kes
