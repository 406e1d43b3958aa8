// A strict reader of the PE/COFF executable format. Every byte it looks at
// goes through one bounded reader that checks offset plus width against
// the source's size; anything that does not fit makes the read fail, and
// the parser fails closed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kes::pe {

// Random access to the bytes of an image.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` with the bytes at `offset`; false when they cannot all be read.
  virtual bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// Bytes held in memory (already read, or for tests and fuzzing).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// A file opened read-only (regular files only, links not followed); its
// size is taken once at open.
class FileSource final : public ByteSource {
 public:
  static std::expected<std::unique_ptr<FileSource>, Error> open(
      const std::filesystem::path& path);
  explicit FileSource(platform::InputFile file) : file_(std::move(file)) {}
  std::uint64_t size() const override { return file_.size(); }
  bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  platform::InputFile file_;
};

// A file that is already open, borrowed for the source's lifetime.
class OpenFileSource final : public ByteSource {
 public:
  explicit OpenFileSource(platform::InputFile& file) : file_(file) {}
  std::uint64_t size() const override { return file_.size(); }
  bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  platform::InputFile& file_;
};

// The one way the parser touches bytes: every read is checked against the
// source size without overflow. Small reads are served from a window so
// header and import walks do not turn into one system call per field.
class Reader {
 public:
  explicit Reader(ByteSource& source);
  std::uint64_t size() const { return size_; }
  // True when [offset, offset + length) lies inside the source.
  bool fits(std::uint64_t offset, std::uint64_t length) const {
    return length <= size_ && offset <= size_ - length;
  }
  bool bytes(std::uint64_t offset, std::span<std::uint8_t> out);
  std::optional<std::uint16_t> u16(std::uint64_t offset);
  std::optional<std::uint32_t> u32(std::uint64_t offset);
  std::optional<std::uint64_t> u64(std::uint64_t offset);
  // `length` bytes at `offset`, read whole.
  std::optional<std::vector<std::uint8_t>> block(std::uint64_t offset, std::uint64_t length);
  // A NUL-terminated string of at most `maxLength` bytes before the NUL.
  std::optional<std::string> cstring(std::uint64_t offset, std::size_t maxLength);
  // The same, viewed in a buffer of the reader's own that the next call reuses.
  std::optional<std::string_view> cstringView(std::uint64_t offset, std::size_t maxLength);

 private:
  ByteSource& source_;
  std::uint64_t size_;
  std::vector<std::uint8_t> window_;
  std::uint64_t windowOffset_ = 0;
  std::size_t windowLength_ = 0;
  std::string scratch_;
};

// Why an image was rejected.
enum class ParseError {
  NoDosHeader,
  NoPeSignature,
  BadCoffHeader,
  BadOptionalHeader,
  UnknownMagic,
  BadSectionTable,
};
std::string_view describe(ParseError e);

// Why the import directory could not be listed.
enum class ImportError {
  Unmapped,     // an address that no section or header region backs
  Unreadable,   // a read past the end of the file
  TooLarge,     // more descriptors or thunks than any real image holds
};
std::string_view describe(ImportError e);

inline constexpr std::uint32_t kScnMemExecute = 0x20000000;
inline constexpr std::uint32_t kScnMemWrite = 0x80000000;
inline constexpr std::uint16_t kMagicPe32 = 0x10b;
inline constexpr std::uint16_t kMagicPe32Plus = 0x20b;
inline constexpr std::size_t kDirImport = 1;
inline constexpr std::size_t kDirCertificate = 4;

// One row of the section table.
struct Section {
  std::string Name;  // the 8-byte field without its trailing NUL bytes
  std::uint32_t VirtualSize = 0;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t SizeOfRawData = 0;
  std::uint32_t PointerToRawData = 0;
  std::uint32_t Characteristics = 0;
};

// One data directory entry.
struct DataDirectory {
  std::uint32_t VirtualAddress = 0;
  std::uint32_t Size = 0;
};

// A function imported by name, with the library it comes from.
struct Import {
  std::string Library;
  std::string Function;
};

// The parsed headers of an image.
struct Image {
  std::uint16_t Machine = 0;
  std::uint16_t Characteristics = 0;
  bool HasOptionalHeader = false;
  std::uint16_t Magic = 0;  // 0x10b (PE32) or 0x20b (PE32+) when present
  std::uint64_t ImageBase = 0;
  std::uint32_t SizeOfHeaders = 0;
  std::vector<DataDirectory> Directories;  // at most 16
  std::vector<Section> Sections;
  // Section indices by ascending VirtualAddress (ties in table order), and
  // for each position the highest end address of the sections up to it;
  // parseImage fills both so that address mapping is a binary search.
  std::vector<std::uint32_t> ByAddress;
  std::vector<std::uint64_t> EndsUpTo;
  // The start address of each entry of ByAddress, packed for the search.
  std::vector<std::uint32_t> StartsUpTo;

  bool pe32Plus() const { return Magic == kMagicPe32Plus; }
  // Entry `index`, or a zero entry when the image has fewer.
  DataDirectory directory(std::size_t index) const;
  // The file offset that backs `rva`, when the file holds it. Where sections
  // overlap (no loader accepts that) the one starting nearest below `rva`
  // that spans it is used, looking back over at most a few dozen.
  std::optional<std::uint64_t> rvaToOffset(std::uint64_t rva) const;
  // The same, also giving the addresses from `rva` up to `*mappedTo` that
  // map through the same section at the same distance (every one of them
  // would be found the same way); *mappedTo is rva when none is known.
  std::optional<std::uint64_t> rvaToOffset(std::uint64_t rva, std::uint64_t* mappedTo) const;
  // Builds ByAddress, EndsUpTo and StartsUpTo from Sections.
  void indexSections();
};

// Parses the DOS header, PE signature, COFF header, optional header (either
// form), data directories and section table.
std::expected<Image, ParseError> parseImage(Reader& reader);

// The functions imported by name through the import directory (ordinal
// imports and delay-load imports are not included), in table order. With
// `keep`, only the functions it accepts are collected (the walk and its
// checks stay the same); names it refuses cost no memory.
std::expected<std::vector<Import>, ImportError> readImports(
    Reader& reader, const Image& image,
    const std::function<bool(std::string_view function)>& keep = nullptr);

// The raw data of `section` (SizeOfRawData bytes from PointerToRawData).
std::optional<std::vector<std::uint8_t>> readSectionData(Reader& reader, const Section& section);

}  // namespace kes::pe
