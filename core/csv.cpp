/*
 * Parses CSV text in one forward pass over an index, tracking the line number for error messages;
 * each record is read field by field, quoted or bare, and the row and quote modes decide which
 * irregularities fail the read.
 */
#include "core/csv.h"

namespace kes::csv {

namespace {
std::string lineError(std::size_t line, const char* what) {
  return "line " + std::to_string(line) + ": " + what;
}
}  // namespace

std::expected<std::vector<Record>, Error> read(std::string_view text, Rows rows, Quotes quotes) {
  const bool lenient = quotes == Quotes::Lenient;
  std::vector<Record> out;
  std::size_t i = 0;
  std::size_t line = 1;
  const std::size_t n = text.size();
  // A carriage return ends a line only before a line feed or at the end of text; elsewhere it is
  // ordinary field text.
  auto atLineEnd = [&](std::size_t at) {
    return at >= n || text[at] == '\n' || (text[at] == '\r' && (at + 1 >= n || text[at + 1] == '\n'));
  };
  auto skipLineEnd = [&]() {
    if (i < n && text[i] == '\r') ++i;
    if (i < n && text[i] == '\n') ++i;
    ++line;
  };
  while (i < n) {
    if (atLineEnd(i)) {  // an empty line is no record
      skipLineEnd();
      continue;
    }
    // Errors about an open quote or a wrong length name the line where the record began, since a
    // quoted field may span several lines.
    const std::size_t recordLine = line;
    Record rec;
    for (;;) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) {
            if (lenient) break;
            return std::unexpected(lineError(recordLine, "quote not closed"));
          }
          const char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            // Lenient mode keeps a quote that is followed by neither a comma, a line end nor
            // another quote, so "a"b" reads as a"b; a quote before a comma still closes the field.
            if (lenient && i + 1 < n && !atLineEnd(i + 1) && text[i + 1] != ',') {
              field += '"';  // a quote in the middle of a quoted field
              ++i;
              continue;
            }
            ++i;
            break;
          }
          if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            ++i;  // a line break inside a field is kept as a bare line feed
            continue;
          }
          if (c == '\n') ++line;
          field += c;
          ++i;
        }
        if (!atLineEnd(i) && text[i] != ',')
          return std::unexpected(lineError(line, "text after a closing quote"));
      } else {
        while (!atLineEnd(i) && text[i] != ',') {
          if (text[i] == '"' && !lenient) return std::unexpected(lineError(line, "quote inside an unquoted field"));
          field += text[i++];
        }
      }
      rec.push_back(std::move(field));
      // A comma always starts another field, so "a," at the end of text yields two fields, the
      // second empty.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    if (rows == Rows::SameLength && !out.empty() && rec.size() != out.front().size())
      return std::unexpected(lineError(recordLine, "wrong number of fields"));
    out.push_back(std::move(rec));
    if (i < n) skipLineEnd();
  }
  return out;
}

}  // namespace kes::csv
