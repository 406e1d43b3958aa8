// A small CSV reader for the text that Windows tools print: comma
// separator, fields optionally in double quotes with doubled quotes inside.
// Two modes, because the tools' callers differ: the connection table is read
// with rows of any length, the firewall table with every row as long as the
// first. Quotes are strict by default: a quote inside an unquoted field,
// text after a closing quote, or a quote left open fails the whole read.
// The lenient reading (for the task list, whose commands hold stray quotes)
// keeps such a quote as a plain character instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kes::csv {

enum class Rows {
  AnyLength,   // each record keeps the number of fields it has
  SameLength,  // every record must have as many fields as the first
};

enum class Quotes {
  Strict,   // a misplaced quote fails the read
  Lenient,  // a misplaced quote is kept as text; an open quote runs to the end
};

using Record = std::vector<std::string>;

// All records of `text`. Lines end at a line feed, with an optional carriage
// return before it; empty lines are skipped; a quoted field may hold commas
// and line breaks. The error names the 1-based line where the read failed.
std::expected<std::vector<Record>, Error> read(std::string_view text, Rows rows,
                                                         Quotes quotes = Quotes::Strict);

}  // namespace kes::csv
