/*
 * Tests the field-table helpers that map struct members to JSON keys. encodeFields writes keys in
 * table order and drops members marked Omit::whenEmpty when they are empty. decodeFields matches
 * keys in any letter case and leaves a member untouched when its value has the wrong type or does
 * not fit. clearFields empties members. An entry can carry its own writer and reader, as `bits`
 * does, or a writer alone, as `only` does.
 */
#include <gtest/gtest.h>

#include "core/json.h"

namespace kes {
namespace {

struct Rec {
  std::string Name = "n";
  int Count = 7;
  std::int64_t Big = 0;
  bool Flag = true;
  std::string Note;
  unsigned Bits = 0;
  std::vector<int> Only;  // a type readKey does not read: written only
};

Json bitsJson(const unsigned& b) { return b; }
void readBits(const Json& v, unsigned& b) {
  // Takes only unsigned numbers and keeps the low four bits, so 255 becomes 15 and -1 is ignored.
  if (v.is_number_unsigned()) b = v.get<unsigned>() & 0xFu;
}
// Writer-only entry: an empty vector is written as null rather than omitted.
Json onlyJson(const std::vector<int>& v) { return v.empty() ? Json(nullptr) : Json(v); }

constexpr auto kFields = std::tuple{
    field("name", &Rec::Name),          field("count", &Rec::Count, Omit::whenEmpty),
    field("big", &Rec::Big),            field("flag", &Rec::Flag, Omit::whenEmpty),
    field("note", &Rec::Note, Omit::whenEmpty), field("bits", &Rec::Bits, bitsJson, readBits),
    field("only", &Rec::Only, onlyJson),
};

TEST(JsonFields, WriteInOrderLeaveOutEmptiesAndReadOnlyRightTypes) {
  Rec r;
  EXPECT_EQ(dumpJson(encodeFields(r, kFields)), R"({"name":"n","count":7,"big":0,"flag":true,"bits":0,"only":null})");
  r.Count = 0;
  r.Flag = false;
  r.Note = "x";
  r.Only = {1, 2};
  // Count 0 and Flag false count as empty and vanish, while the set note appears between big and
  // bits in table order.
  EXPECT_EQ(dumpJson(encodeFields(r, kFields)), R"({"name":"n","big":0,"note":"x","bits":0,"only":[1,2]})");

  struct Case {
    const char* text;
    std::string name;
    int count;
    std::int64_t big;
    bool flag;
    unsigned bits;
  };
  const Case cases[] = {
      {R"({})", "n", 7, 0, true, 0},
      {R"({"NAME":"a","Count":3,"big":-5,"flag":false,"bits":255,"only":[9]})", "a", 3, -5, false, 15},
      // Wrong types, out-of-range numbers: the member keeps its value.
      {R"({"name":1,"count":"3","big":1.5,"flag":0,"bits":-1})", "n", 7, 0, true, 0},
      {R"({"count":4294967296,"big":18446744073709551615})", "n", 7, 0, true, 0},
      // The last spelling of a key wins.
      {R"({"name":"a","Name":"b"})", "b", 7, 0, true, 0},
  };
  for (const auto& c : cases) {
    Rec got;
    decodeFields(*parseJson(c.text), got, kFields);
    EXPECT_EQ(got.Name, c.name) << c.text;
    EXPECT_EQ(got.Count, c.count) << c.text;
    EXPECT_EQ(got.Big, c.big) << c.text;
    EXPECT_EQ(got.Flag, c.flag) << c.text;
    EXPECT_EQ(got.Bits, c.bits) << c.text;
    // `only` has no reader, so decoding never fills it, even when the text holds a value.
    EXPECT_TRUE(got.Only.empty()) << c.text;
  }

  Rec blank;
  clearFields(blank, kFields);
  // Cleared count, flag and note are empty and omitted; name has no omission mark, so it is
  // written as an empty string.
  EXPECT_EQ(dumpJson(encodeFields(blank, kFields)), R"({"name":"","big":0,"bits":0,"only":null})");
}

}  // namespace
}  // namespace kes
