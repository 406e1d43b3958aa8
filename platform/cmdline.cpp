// Windows command-line quoting. Pure text work, compiled on every system so
// the rules are tested where the tests run.
#include "platform/platform.h"

namespace kes::platform {

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    const std::string& a = args[i];
    if (a.empty()) {
      line += "\"\"";
      continue;
    }
    // Only spaces and tabs force quoting; a bare double quote is escaped
    // in place, which the run time reads back the same way.
    const bool wrap = a.find_first_of(" \t") != std::string::npos;
    if (wrap) line += '"';
    std::size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        line.append(slashes * 2 + 1, '\\');
        line += '"';
      } else {
        line.append(slashes, '\\');
        line += c;
      }
      slashes = 0;
    }
    if (wrap) {
      line.append(slashes * 2, '\\');
      line += '"';
    } else {
      line.append(slashes, '\\');
    }
  }
  return line;
}

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  // The documented rules of the C run time (parse_cmdline), for arguments
  // after the program name: white space separates; 2n backslashes before a
  // quote give n backslashes and the quote toggles quoting; 2n+1 give n
  // backslashes and a literal quote; inside quotes, "" gives a literal quote
  // and stays in quote mode; other backslashes are literal.
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool inQuotes = false;
    while (i < n) {
      char c = line[i];
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t count = 0;
        while (i < n && line[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (inQuotes && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace kes::platform
