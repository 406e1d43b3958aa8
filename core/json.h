// JSON helpers shared by every record the program reads or writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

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

// ---- records as field tables ----------------------------------------------
//
// Each record declares its fields once, in the order its file or answer
// writes them, as a tuple of field(...) entries (constexpr, beside the
// record's encoder). encodeFields writes them in that order; decodeFields
// overlays every member whose key is present (any letter case) with a value
// of the member's type and leaves the others as they were (readKey's rules);
// clearFields sets every member to its type's empty value.

// When a member is left out of the encoded record.
enum class Omit {
  never,
  whenEmpty,  // while it equals its type's empty value (0, false, "")
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Omit omit = Omit::never;
  // A member with a form of its own: how it is written, and how it is read
  // from the value found under its key (none: the field is only written,
  // unless readKey reads its type).
  Json (*encode)(const T&) = nullptr;
  void (*decode)(const Json&, T&) = nullptr;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Omit omit = Omit::never) {
  return {key, member, omit};
}

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Json (*encode)(const T&),
                            void (*decode)(const Json&, T&) = nullptr) {
  return {key, member, Omit::never, encode, decode};
}

template <class R, class... T>
Json encodeFields(const R& r, const std::tuple<Field<R, T>...>& fields) {
  Json j = Json::object();
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& one) {
          const auto& v = r.*(one.member);
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, std::string>) {
            if (one.omit == Omit::whenEmpty && v == V{}) return;
          }
          Json value;
          if (one.encode) {
            value = one.encode(v);
          } else if constexpr (std::is_constructible_v<Json, const V&>) {
            value = Json(v);
          }
          j[std::string(one.key)] = std::move(value);
        };
        (put(f), ...);
      },
      fields);
  return j;
}

template <class R, class... T>
void decodeFields(const Json& obj, R& r, const std::tuple<Field<R, T>...>& fields) {
  std::apply(
      [&](const auto&... f) {
        auto get = [&](const auto& one) {
          auto& v = r.*(one.member);
          if (one.decode) {
            if (const Json* found = findKey(obj, one.key)) one.decode(*found, v);
          } else if constexpr (requires { readKey(obj, one.key, v); }) {
            readKey(obj, one.key, v);
          }
        };
        (get(f), ...);
      },
      fields);
}

template <class R, class... T>
void clearFields(R& r, const std::tuple<Field<R, T>...>& fields) {
  std::apply([&](const auto&... f) { ((r.*(f.member) = T{}), ...); }, fields);
}

}  // namespace kes
