// The heuristic engine: what one file is worth. scanFile is the single
// entry point; the helpers below are shared by its checks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/pe.h"
#include "engine/result.h"
#include "engine/sigcheck.h"
#include "platform/platform.h"

namespace kes {

// Files larger than this are not scanned.
inline constexpr std::uint64_t kMaxScanSize = 157286400;
// At most this much of a script is examined.
inline constexpr std::size_t kScriptReadLimit = 2097152;

// Extensions (lower case, no dot) under which executable content is expected.
inline constexpr std::array<std::string_view, 19> kExecutableExtensions = {
    "exe", "dll", "scr", "com", "msi", "sys", "bat", "cmd", "ps1", "vbs",
    "vbe", "js",  "jse", "hta", "wsf", "jar", "lnk", "reg", "cpl"};
// Extensions whose files get the script analysis (as do "lnk" files).
inline constexpr std::array<std::string_view, 10> kScriptExtensions = {
    "bat", "cmd", "ps1", "vbs", "vbe", "js", "jse", "hta", "wsf", "reg"};

// Membership in the two sets above (`ext` lower case, without the dot).
bool isExecutableExtension(std::string_view ext);
bool isScriptExtension(std::string_view ext);

// The last path element of `path`.
std::string baseName(std::string_view path);
// The extension of the last path element, from its last dot, lower case,
// without the dot; empty when the element has no dot.
std::string extensionOf(std::string_view path);
// True when `name` ends in a document extension followed by an executable one.
bool hasDoubleExtension(std::string_view name);

// SHA-256 of a whole file and the number of bytes hashed.
struct FileDigest {
  std::string Hex;  // 64 lowercase hexadecimal digits
  std::uint64_t Bytes = 0;
  // The file's first bytes as the first read found them (fewer for a
  // shorter file), so that a look at the header needs no read of its own.
  std::array<std::uint8_t, 4> Head{};
  std::size_t HeadBytes = 0;
};
// Streams the file through SHA-256 with a fixed buffer. Non-regular files
// (FIFOs, devices) and links are refused without blocking.
std::expected<FileDigest, Error> hashFile(const std::string& path);
// The same over a file already open, from its first byte. With `stop`, the
// read gives up between two buffers once the flag is set (error "canceled").
std::expected<FileDigest, Error> hashFile(platform::InputFile& file,
                                                const std::atomic<bool>* stop = nullptr);
inline constexpr const char* kCanceled = "canceled";

// Shannon entropy of `data` in bits per byte (0 for an empty block).
double entropy(std::span<const std::uint8_t> data);

// Line number and trimmed text (cut to 140 bytes plus "…") at a position.
struct LineText {
  int Line = 1;
  std::string Text;
};
// The 1-based line of byte `pos` (1 plus the line feeds before it) and that
// line trimmed of white space; 141 bytes or more are cut to 140 plus "…".
LineText lineOf(std::string_view content, std::size_t pos);

// Structure and import checks of a Windows executable image; an image the
// reader rejects gets "pe_broken" and nothing else.
void analyzePE(FileResult& result, const std::string& path);
void analyzePE(FileResult& result, pe::ByteSource& source);

// One script rule: its finding and its pattern (RE2 syntax).
struct ScriptRule {
  std::string_view Code;
  std::string_view Sev;
  std::string_view He;
  std::string_view En;
  std::string_view Pattern;
};
// The eight rules in the order they are tried.
std::span<const ScriptRule> scriptRules();

// Compiles the script rules in a task of their own, ahead of the first
// script (compiling them takes longer than scanning most scripts); later
// calls, and scripts scanned meanwhile, wait for the same compilation
// rather than starting another.
void prepareScriptRules();

// The script rules over a file (at most kScriptReadLimit bytes of it).
void analyzeScript(FileResult& result, const std::string& path);
void analyzeScript(FileResult& result, platform::InputFile& file);
// The script rules over content already read (UTF-16LE with a byte-order
// mark is narrowed first).
void analyzeScriptContent(FileResult& result, std::string content);

// Scans one file: nothing and no error for a directory, a non-regular file,
// a symbolic link or a file over kMaxScanSize; an error (the system's own
// text) when the file cannot be opened or read; otherwise the finished result. `signature` is asked
// only for executable images that are not clean. With `stop`, a long read
// gives up once the flag is set (error kCanceled).
std::expected<std::optional<FileResult>, Error> scanFile(const std::string& path,
                                                               const SignatureQuery& signature,
                                                               const std::atomic<bool>* stop = nullptr);
// The same over `file`, already open at `path` (so the caller can take its
// identity from the same open file).
std::expected<std::optional<FileResult>, Error> scanFile(const std::string& path, platform::InputFile& file,
                                                               const SignatureQuery& signature,
                                                               const std::atomic<bool>* stop = nullptr);
// The same with the Authenticode query through PowerShell.
std::expected<std::optional<FileResult>, Error> scanFile(const std::string& path);

}  // namespace kes
