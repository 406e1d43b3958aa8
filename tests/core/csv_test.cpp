#include "core/csv.h"

#include <gtest/gtest.h>

namespace kes::csv {
namespace {

using Records = std::vector<Record>;

TEST(Csv, ReadsQuotedAndPlainFields) {
  struct Case {
    const char* text;
    Records want;
  };
  const Case cases[] = {
      {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"\"a\",\"b\"\r\n\"1\",\"2\"\r\n", {{"a", "b"}, {"1", "2"}}},
      // Doubled quotes, commas and line breaks inside quotes.
      {"\"say \"\"hi\"\"\",\"x,y\",\"two\r\nlines\"", {{"say \"hi\"", "x,y", "two\nlines"}}},
      // Empty lines are no records; empty fields are fields.
      {"a\n\n\r\nb,,\n", {{"a"}, {"b", "", ""}}},
      {"\"\",x", {{"", "x"}}},
      // Blanks around fields are kept: trimming is the caller's choice.
      {" a , b ", {{" a ", " b "}}},
      // A carriage return not ending a line is data.
      {"a\rb", {{"a\rb"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = read(c.text, Rows::AnyLength);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(Csv, QuotingErrorsFailTheWholeRead) {
  for (const char* text : {"a,\"b\n1,2", "a,b\"c\n", "\"a\"b,c", "\"a\" ,b", "x\n\"open"}) {
    EXPECT_FALSE(read(text, Rows::AnyLength)) << text;
    EXPECT_FALSE(read(text, Rows::SameLength)) << text;
  }
}

TEST(Csv, LenientQuotesKeepMisplacedQuotesAsText) {
  struct Case {
    const char* text;
    Records want;
  };
  const Case cases[] = {
      {"a,b\"c\n", {{"a", "b\"c"}}},
      // A quote inside a quoted field is text, so the field runs on.
      {"\"a\"b,c\n1", {{"a\"b,c\n1"}}},
      {"\"\"\"C:\\p.exe\"\" /c\",x", {{"\"C:\\p.exe\" /c", "x"}}},
      {"\"say \"hi\" now\",1", {{"say \"hi\" now", "1"}}},
      {"x\n\"open", {{"x"}, {"open"}}},
  };
  for (const auto& c : cases) {
    auto got = read(c.text, Rows::AnyLength, Quotes::Lenient);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Csv, RowLengthRuleOfEachMode) {
  const char* ragged = "a,b,c\n1,2\n1,2,3,4";
  auto any = read(ragged, Rows::AnyLength);
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, (Records{{"a", "b", "c"}, {"1", "2"}, {"1", "2", "3", "4"}}));
  auto same = read(ragged, Rows::SameLength);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "line 2: wrong number of fields");
  // A quoted line break does not start a new row for the count.
  EXPECT_TRUE(read("a,b\n\"x\ny\",z\n", Rows::SameLength));
}

}  // namespace
}  // namespace kes::csv
