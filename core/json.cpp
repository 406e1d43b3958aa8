/*
 * Implements the JSON helpers: compact or indented encoding, parsing that returns an empty
 * optional instead of throwing, and a case-insensitive key lookup that the typed overlay reads
 * build on.
 */
#include "core/json.h"

#include "core/text.h"

namespace kes {

std::string dumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parseFirstValue(std::string_view text) {
  // A SAX parse in non-strict mode stops after the first complete value.
  Json result;
  nlohmann::detail::json_sax_dom_parser<Json> sax(result, false);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, false);
  if (!ok || sax.is_errored()) return std::nullopt;
  return result;
}

std::optional<Json> parseJson(std::string_view text) {
  // With no callback and exceptions off, malformed text yields a discarded value instead of
  // throwing.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

const Json* findKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  const std::string want = lowerAscii(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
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
    // An unsigned value above INT64_MAX would wrap when read as int64, so the field keeps its
    // value.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) return;
    field = v->get<std::int64_t>();
  }
}
void readKey(const Json& obj, std::string_view key, int& field) {
  std::int64_t v = field;
  readKey(obj, key, v);
  // The value is read through int64, so an out-of-range number such as 3000000000 leaves the int
  // unchanged instead of being truncated.
  if (v >= INT32_MIN && v <= INT32_MAX) field = static_cast<int>(v);
}

}  // namespace kes
