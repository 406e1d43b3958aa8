#include "engine/scan.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <system_error>

#include <re2/re2.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/platform.h"

namespace kes {

namespace {

constexpr std::size_t kHashBuffer = 64 * 1024;
constexpr std::uint64_t kEntropySectionSize = 20000;
constexpr double kEntropyThreshold = 7.3;


bool startsWithUpper(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool isPackerSection(std::string_view name) {
  if (startsWithUpper(name, "UPX")) return true;
  const std::string lower = lowerAscii(name);
  return lower == ".themida" || lower == ".vmp0" || lower == ".enigma1";
}

bool imported(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::binary_search(names, lowerAscii(name));
}

}  // namespace

bool isExecutableExtension(std::string_view ext) {
  return std::ranges::find(kExecutableExtensions, ext) != kExecutableExtensions.end();
}

bool isScriptExtension(std::string_view ext) {
  return std::ranges::find(kScriptExtensions, ext) != kScriptExtensions.end();
}

std::string baseName(std::string_view path) {
  // ASCII is its own system form on Linux, where the last element is all
  // that follows the last "/": every scanned and watched file asks for its
  // name, mostly more than once, and a path object splits the whole path.
  if (!platform::kWindows &&
      std::ranges::all_of(path, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const auto cut = path.rfind('/');
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
  }
  return platform::utf8(platform::fsPath(path).filename());
}

std::string extensionOf(std::string_view path) {
  const std::string name = baseName(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return lowerAscii(std::string_view(name).substr(dot + 1));
}

bool hasDoubleExtension(std::string_view name) {
  static const RE2 pattern(
      R"re((?i)\.(pdf|docx?|xlsx?|pptx?|jpe?g|png|gif|txt|mp3|mp4|zip|rar)\s*\.(exe|scr|bat|cmd|com|js|vbs|ps1|lnk|hta)$)re");
  return RE2::PartialMatch(name, pattern);
}

std::expected<FileDigest, Error> hashFile(const std::string& path) {
  auto file = platform::InputFile::open(platform::fsPath(path));
  if (!file) return std::unexpected(file.error().text);
  return hashFile(*file);
}

namespace {

// One hash buffer per thread that scans, kept for the thread's life: a scan
// of thousands of small files would otherwise allocate 64 KiB for each.
// Not cleared: every byte used is one a read put there.
std::span<std::uint8_t> hashBuffer() {
  thread_local const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBuffer);
  return {buffer.get(), kHashBuffer};
}

// hashFile through `buffer`. `whole` tells whether one read brought every
// byte hashed, so that buffer[0, Bytes) holds the file as it was hashed.
std::expected<FileDigest, Error> hashThrough(platform::InputFile& file, const std::atomic<bool>* stop,
                                                   std::span<std::uint8_t> buffer, bool& whole) {
  platform::Sha256 sha;
  FileDigest digest;
  int reads = 0;
  while (true) {
    // A stop asked for mid-file is seen within one buffer, not at the end
    // of a 150 MiB read.
    if (stop != nullptr && stop->load(std::memory_order_relaxed))
      return std::unexpected(std::string(kCanceled));
    auto got = file.readAt(digest.Bytes, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    ++reads;
    if (digest.Bytes == 0) {
      digest.HeadBytes = std::min(*got, digest.Head.size());
      std::copy_n(buffer.data(), digest.HeadBytes, digest.Head.begin());
    }
    if (!sha.update({buffer.data(), *got}))
      return std::unexpected(std::string("sha256: digest update failed"));
    digest.Bytes += *got;
    // A read that did not fill the buffer has met the end of the file
    // already (it reads on to the end or to a full buffer).
    if (*got < buffer.size()) break;
  }
  whole = reads <= 1;
  const auto md = sha.finish();
  if (!md) return std::unexpected(std::string("sha256: digest final failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  digest.Hex.reserve(2 * md->size());
  for (const std::uint8_t b : *md) {
    digest.Hex += kHex[b >> 4];
    digest.Hex += kHex[b & 15];
  }
  return digest;
}

}  // namespace

std::expected<FileDigest, Error> hashFile(platform::InputFile& file,
                                                const std::atomic<bool>* stop) {
  bool whole = false;
  return hashThrough(file, stop, hashBuffer(), whole);
}

double entropy(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  // Four tables so that runs of one byte value do not serialise on one counter.
  std::array<std::array<std::uint64_t, 256>, 4> tables{};
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    ++tables[0][data[i]];
    ++tables[1][data[i + 1]];
    ++tables[2][data[i + 2]];
    ++tables[3][data[i + 3]];
  }
  for (; i < data.size(); ++i) ++tables[0][data[i]];
  std::array<std::uint64_t, 256> counts{};
  for (std::size_t v = 0; v < 256; ++v)
    counts[v] = tables[0][v] + tables[1][v] + tables[2][v] + tables[3][v];
  const double n = static_cast<double>(data.size());
  double h = 0;
  for (auto c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

LineText lineOf(std::string_view content, std::size_t pos) {
  pos = std::min(pos, content.size());
  LineText out;
  out.Line = 1 + static_cast<int>(std::count(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  const auto lastFeed = pos == 0 ? std::string_view::npos : content.rfind('\n', pos - 1);
  const std::size_t begin = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
  const std::size_t end = std::min(content.find('\n', pos), content.size());
  const std::string_view line = trimSpace(content.substr(begin, end - begin));
  if (line.size() >= 141) {
    out.Text = std::string(line.substr(0, 140)) + "…";
  } else {
    out.Text = std::string(line);
  }
  return out;
}

void analyzePE(FileResult& result, pe::ByteSource& source) {
  pe::Reader reader(source);
  auto image = pe::parseImage(reader);
  if (!image) {
    result.add({"low", "pe_broken", "קובץ הרצה עם מבנה לא תקין",
                "Executable with a damaged structure"});
    return;
  }

  // Measuring entropy reads section data; a table of thousands of sections
  // over the same bytes must not multiply that. Each raw range is measured
  // once, and never more than twice the file's size in all.
  std::uint64_t entropyBudget = 2 * reader.size() + (1u << 20);
  std::set<std::pair<std::uint32_t, std::uint32_t>> measured;
  for (const auto& s : image->Sections) {
    if (isPackerSection(s.Name)) {
      result.add({"med", "packer",
                  "התוכנה ארוזה עם packer (" + s.Name + ") — נפוץ בנוזקות כדי להסתיר את הקוד",
                  "Packed with a packer (" + s.Name + ") — common in malware to hide the code"});
    }
    if ((s.Characteristics & pe::kScnMemExecute) && (s.Characteristics & pe::kScnMemWrite)) {
      result.add({"low", "wx_section", "אזור זיכרון שגם נכתב וגם מורץ",
                  "A memory section that is both writable and executable"});
    }
    if (s.SizeOfRawData > kEntropySectionSize && (s.Characteristics & pe::kScnMemExecute) &&
        result.find("high_entropy") == nullptr && s.SizeOfRawData <= entropyBudget &&
        measured.insert({s.PointerToRawData, s.SizeOfRawData}).second) {
      auto data = pe::readSectionData(reader, s);
      if (data) entropyBudget -= s.SizeOfRawData;
      if (data && entropy(*data) > kEntropyThreshold) {
        result.add({"med", "high_entropy", "קוד מוצפן או דחוס (אנטרופיה גבוהה) — מסתיר מה הוא עושה",
                    "Encrypted or compressed code (high entropy) — hides what it does"});
      }
    }
  }

  if (!image->HasOptionalHeader || image->directory(pe::kDirCertificate).Size == 0) {
    result.add({"low", "unsigned", "אין חתימה דיגיטלית — לא ניתן לדעת מי יצר את התוכנה",
                "No digital signature — can't tell who made it"});
  }

  // Only the names the rules below ask about are kept: a table of a
  // million long names costs a walk, not a million strings.
  auto wanted = [](std::string_view fn) {
    static const std::set<std::string, std::less<>> kAsked = {
        "virtualallocex", "writeprocessmemory", "createremotethread", "getasynckeystate",
        "setwindowshookexa", "setwindowshookexw", "urldownloadtofilea", "urldownloadtofilew",
        "shellexecutea", "shellexecutew", "winexec"};
    fn = fn.substr(0, fn.find(':'));
    if (fn.size() > 32) return false;
    return kAsked.contains(lowerAscii(fn));
  };
  std::vector<std::string> names;
  if (auto imports = pe::readImports(reader, *image, wanted)) {
    names.reserve(imports->size());
    for (const auto& imp : *imports) {
      // A reader may join the library as "function:library"; only the function counts.
      std::string_view fn = imp.Function;
      fn = fn.substr(0, fn.find(':'));
      names.push_back(lowerAscii(fn));
    }
    std::ranges::sort(names);
  }
  auto has = [&](std::string_view n) { return imported(names, n); };
  if (has("VirtualAllocEx") && has("WriteProcessMemory") && has("CreateRemoteThread")) {
    result.add({"high", "injection",
                "מזריק קוד לתהליכים אחרים (VirtualAllocEx + WriteProcessMemory + CreateRemoteThread)",
                "Injects code into other processes (VirtualAllocEx + WriteProcessMemory + "
                "CreateRemoteThread)"});
  }
  if (has("GetAsyncKeyState") && (has("SetWindowsHookExA") || has("SetWindowsHookExW"))) {
    result.add({"med", "keylog", "יכולת האזנה למקלדת (keylogger)",
                "Keyboard-listening capability (keylogger)"});
  }
  if ((has("URLDownloadToFileA") || has("URLDownloadToFileW")) &&
      (has("ShellExecuteA") || has("ShellExecuteW") || has("WinExec"))) {
    result.add({"med", "downloader", "מוריד קובץ מהרשת ומריץ אותו",
                "Downloads a file from the web and runs it"});
  }
}

void analyzePE(FileResult& result, const std::string& path) {
  auto source = pe::FileSource::open(platform::fsPath(path));
  if (!source) {
    result.add({"low", "pe_broken", "קובץ הרצה עם מבנה לא תקין",
                "Executable with a damaged structure"});
    return;
  }
  analyzePE(result, **source);
}

std::expected<std::optional<FileResult>, Error> scanFile(const std::string& path,
                                                               const SignatureQuery& signature,
                                                               const std::atomic<bool>* stop) {
  // One open for every check: the type is that of the open file, so nothing
  // put in its place later (a FIFO, a link) is read instead.
  auto file = platform::InputFile::open(platform::fsPath(path));
  if (!file) {
    // Directories, FIFOs, sockets, devices and links are not scanned.
    if (file.error().kind != platform::OpenError::Kind::System) return std::optional<FileResult>{};
    return std::unexpected(file.error().text);
  }
  return scanFile(path, *file, signature, stop);
}

std::expected<std::optional<FileResult>, Error> scanFile(const std::string& path, platform::InputFile& file,
                                                               const SignatureQuery& signature,
                                                               const std::atomic<bool>* stop) {
  const std::uint64_t size = file.size();

  const std::string ext = extensionOf(path);
  FileResult result;
  result.Path = path;
  result.Size = static_cast<std::int64_t>(size);
  if (size > kMaxScanSize) return std::optional<FileResult>{};

  // A script the rules read whole is read once, into the text they are
  // given, and hashed there; everything else goes through the hash buffer.
  // One byte more than the size lets the first read tell the end.
  const bool script = isScriptExtension(ext) || ext == "lnk";
  std::string text;
  std::span<std::uint8_t> buffer = hashBuffer();
  if (script && size >= buffer.size() && size < kScriptReadLimit) {
    text.resize_and_overwrite(static_cast<std::size_t>(size) + 1, [](char*, std::size_t n) { return n; });
    buffer = {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
  }
  bool whole = false;
  auto digest = hashThrough(file, stop, buffer, whole);
  if (!digest) return std::unexpected(digest.error());
  // A file that one read brought in whole (most are small) is examined in
  // those bytes, not read again: the same bytes a second read would give
  // while the file stays the size it was opened at.
  const bool inHand = whole && digest->Bytes == size;
  result.SHA256 = std::move(digest->Hex);

  // The header from the hash's first read: the same bytes a read of its
  // own would give, one system call fewer per file.
  const bool image = digest->HeadBytes >= 2 && digest->Head[0] == 'M' && digest->Head[1] == 'Z';

  if (hasDoubleExtension(baseName(path))) {
    result.add({"high", "double_ext", "שם כפול (למשל חשבונית.pdf.exe) — מתחזה למסמך תמים",
                "Double extension (like invoice.pdf.exe) — disguised as a harmless document"});
  }
  if (image && !ext.empty() && !isExecutableExtension(ext)) {
    result.add({"critical", "mismatch",
                "הסיומת ." + ext + " אבל התוכן הוא תוכנה (EXE) — מתחזה לקובץ תמים",
                "The extension is ." + ext +
                    " but the content is an executable — disguised as a harmless file"});
  }
  if (image && inHand) {
    pe::MemorySource source(buffer.first(static_cast<std::size_t>(size)));
    analyzePE(result, source);
  } else if (image) {
    pe::OpenFileSource source(file);
    analyzePE(result, source);
  }
  if (script) {
    if (inHand && !text.empty()) {
      text.resize(static_cast<std::size_t>(size));
      analyzeScriptContent(result, std::move(text));
    } else if (inHand) {
      analyzeScriptContent(result, std::string(reinterpret_cast<const char*>(buffer.data()),
                                               std::min<std::size_t>(static_cast<std::size_t>(size), kScriptReadLimit)));
    } else {
      analyzeScript(result, file);
    }
  }
  result.finish();
  if (image) verifySignature(&result, signature);
  return std::optional<FileResult>(std::move(result));
}

std::expected<std::optional<FileResult>, Error> scanFile(const std::string& path) {
  return scanFile(path, [](const std::string& p) { return authenticode(p); });
}

}  // namespace kes
