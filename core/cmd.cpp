/*
 * Runs programs through the platform's hidden runner and builds PowerShell command lines, with
 * quoting helpers that nest text in single-quoted literals, as elevatedScript does to hand a
 * script to an elevated PowerShell.
 */
#include "core/cmd.h"

#include "platform/platform.h"

namespace kes {
using namespace std::chrono_literals;

CmdResult runCmd(std::chrono::milliseconds timeout, const std::string& program,
                 const std::vector<std::string>& args) {
  auto r = platform::runHidden(program, args, timeout);
  return {std::move(r.out), std::move(r.err)};
}

std::vector<std::string> psArgs(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          "[Console]::OutputEncoding=[Text.Encoding]::UTF8;" + std::string(script)};
}

CmdResult ps(std::chrono::milliseconds timeout, std::string_view script) {
  return runCmd(timeout, "powershell", psArgs(script));
}

std::string psDoubleQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      unsigned char third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        std::string q = std::string(text.substr(i, 3));
        out += q;
        out += q;
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string psQuote(std::string_view text) { return "'" + psDoubleQuotes(text) + "'"; }

std::string elevatedScript(std::string_view script) {
  // The doubled script sits inside the outer '-Command' literal, and exiting with the child's code
  // passes an elevated failure on as the outer one's.
  return "$p = Start-Process powershell -Verb RunAs -WindowStyle Hidden -Wait -PassThru "
         "-ArgumentList '-NoProfile','-NonInteractive','-Command','" +
         psDoubleQuotes(script) + "'; exit $p.ExitCode";
}

Status runElevated(std::string_view script) {
  auto err = ps(180s, elevatedScript(script)).err;
  if (err) return std::unexpected(std::move(*err));
  return {};
}

}  // namespace kes
