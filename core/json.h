// JSON helpers shared by every record the program reads or writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kes {

// Objects keep their keys in insertion order, so records are written with
// their keys in the documented order.
using Json = nlohmann::ordered_json;

// Encodes `value`; invalid UTF-8 in strings (a file name, say) becomes
// U+FFFD instead of failing. `indent` < 0 means compact.
std::string dumpJson(const Json& value, int indent = -1);

// Decodes the first JSON value in `text`; text after it is ignored. Nothing
// when the text does not hold a complete, well-formed value.
std::optional<Json> parseFirstValue(std::string_view text);

// Decodes `text` as exactly one JSON value; nothing when malformed.
std::optional<Json> parseJson(std::string_view text);

// The member of `obj` whose key equals `key` without regard to ASCII
// letter case; the last such member wins. Null pointer when absent.
const Json* findKey(const Json& obj, std::string_view key);

// Overlay helpers: when `obj` has the key (any case) with a value of the
// field's type, the field takes it; otherwise the field keeps its value.
void readKey(const Json& obj, std::string_view key, bool& field);
void readKey(const Json& obj, std::string_view key, std::string& field);
void readKey(const Json& obj, std::string_view key, std::int64_t& field);
void readKey(const Json& obj, std::string_view key, int& field);

}  // namespace kes
