/*
 * Reads PE/COFF images through a bounded, windowed Reader over a ByteSource: bytes in memory, a
 * file it opens itself, or a borrowed open file. It then parses the headers into an Image and
 * walks the image's import directory. Each Reader read checks offset and length against the source
 * size first, so a short or damaged file yields nullopt or an error value. parseImage must run
 * first: it fills the section table and calls indexSections, whose sorted index rvaToOffset
 * searches; readImports and readSectionData then read through the same Reader. The Reader keeps
 * one window and one scratch string, so a view from cstringView lasts only until its next call.
 */
#include "engine/pe.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kes::pe {

namespace {

// The Reader's cache size; a request larger than this bypasses the window and goes straight to the
// source.
constexpr std::size_t kWindow = 64 * 1024;
// At most this many data directory entries are kept, whatever count the header declares.
constexpr std::size_t kMaxDirectories = 16;
// Fixed record sizes of one section header and one import descriptor, used to step through their
// tables.
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kDescriptorSize = 20;
// Caps on name length; a name with no NUL within its cap makes the read fail rather than run on.
constexpr std::size_t kMaxLibraryName = 256;
constexpr std::size_t kMaxFunctionName = 512;
// Real images import a few thousand functions; a walk that needs more steps
// than this is a crafted table (looping or never-ending descriptors).
constexpr std::uint64_t kImportBudget = 1u << 20;

// Decoded byte by byte, so the result does not depend on host byte order or pointer alignment.
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Two 32-bit halves, low first: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

}  // namespace

// The size comparison runs before the subtraction so bytes_.size() - out.size() cannot wrap: with
// 16 bytes held, 8 wanted at offset 10 fails (10 > 8). An empty span at offset == size succeeds
// without copying.
bool MemorySource::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (out.size() > bytes_.size() || offset > bytes_.size() - out.size()) return false;
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

std::expected<std::unique_ptr<FileSource>, Error> FileSource::open(
    const std::filesystem::path& path) {
  auto f = platform::InputFile::open(path);
  // Failure passes on the platform error's text.
  if (!f) return std::unexpected(f.error().text);
  return std::make_unique<FileSource>(std::move(*f));
}

// A short read counts as failure: the file must return exactly out.size() bytes.
bool FileSource::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (out.size() > size() || offset > size() - out.size()) return false;
  if (out.empty()) return true;
  auto got = file_.readAt(offset, out);
  return got && *got == out.size();
}

// Same rules as FileSource::readAt; the file is only referenced, so it must outlive this source.
bool OpenFileSource::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (out.size() > size() || offset > size() - out.size()) return false;
  if (out.empty()) return true;
  auto got = file_.readAt(offset, out);
  return got && *got == out.size();
}

// The size is taken once, so every later fits() check uses the size seen here.
Reader::Reader(ByteSource& source) : source_(source), size_(source.size()) {}

bool Reader::bytes(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!fits(offset, out.size())) return false;
  if (out.empty()) return true;
  // A window hit needs the whole range inside it; the comparisons are ordered so no subtraction
  // can wrap.
  if (offset >= windowOffset_ && out.size() <= windowLength_ &&
      offset - windowOffset_ <= windowLength_ - out.size()) {
    std::memcpy(out.data(), window_.data() + (offset - windowOffset_), out.size());
    return true;
  }
  if (out.size() > kWindow) return source_.readAt(offset, out);
  // Refill from a 4 KiB boundary so that nearby fields on either side hit.
  std::uint64_t start = offset & ~std::uint64_t{4095};
  // Alignment can push a large read past the window: offset 0x1800 with 0xFC00 bytes would end at
  // 0x11400, beyond 0x1000 + 0x10000, so the window starts at the offset itself.
  if (offset + out.size() > start + kWindow) start = offset;
  // Clipped at the source's end; fits() already put the request's end within size_, so the
  // shortened window still covers it.
  auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - start));
  // Grown only as far as a refill needs: a small image's reader would
  // otherwise clear a whole window that its file cannot fill.
  if (window_.size() < length) window_.resize(length);
  // Zeroed before the refill so a failed read leaves no window that a later call could hit on
  // partly overwritten bytes.
  windowLength_ = 0;
  if (!source_.readAt(start, std::span(window_.data(), length))) return false;
  windowOffset_ = start;
  windowLength_ = length;
  std::memcpy(out.data(), window_.data() + (offset - start), out.size());
  return true;
}

// Fixed-width little-endian fields; nullopt when the field does not fit in the source.
std::optional<std::uint16_t> Reader::u16(std::uint64_t offset) {
  std::uint8_t b[2];
  if (!bytes(offset, b)) return std::nullopt;
  return le16(b);
}

std::optional<std::uint32_t> Reader::u32(std::uint64_t offset) {
  std::uint8_t b[4];
  if (!bytes(offset, b)) return std::nullopt;
  return le32(b);
}

std::optional<std::uint64_t> Reader::u64(std::uint64_t offset) {
  std::uint8_t b[8];
  if (!bytes(offset, b)) return std::nullopt;
  return le64(b);
}

std::optional<std::vector<std::uint8_t>> Reader::block(std::uint64_t offset,
                                                       std::uint64_t length) {
  // Checked before allocating, so a huge declared length fails without reserving memory for it.
  if (!fits(offset, length)) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  if (!bytes(offset, out)) return std::nullopt;
  return out;
}

std::optional<std::string_view> Reader::cstringView(std::uint64_t offset, std::size_t maxLength) {
  // An offset exactly at the end gives want 0, the loop never runs and the result is nullopt, as
  // does any string lacking a NUL within maxLength + 1 bytes.
  if (offset > size_) return std::nullopt;
  // Up to maxLength characters plus the NUL, but never past the end. Read
  // in short pieces: names are short, and a long one must not cost its
  // whole limit each time a table names it.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength + 1, size_ - offset));
  constexpr std::size_t kPiece = 64;
  scratch_.clear();
  while (scratch_.size() < want) {
    const std::size_t have = scratch_.size();
    const std::size_t n = std::min(kPiece, want - have);
    scratch_.resize(have + n);
    if (!bytes(offset + have, std::span(reinterpret_cast<std::uint8_t*>(scratch_.data() + have), n)))
      return std::nullopt;
    // The search starts at the new piece, since earlier pieces already held no NUL.
    if (auto nul = std::string_view(scratch_).find('\0', have); nul != std::string_view::npos)
      return std::string_view(scratch_).substr(0, nul);
  }
  return std::nullopt;
}

std::optional<std::string> Reader::cstring(std::uint64_t offset, std::size_t maxLength) {
  // Exactly as long as the string: a name must not keep a maxLength buffer.
  return cstringView(offset, maxLength).transform([](std::string_view v) { return std::string(v); });
}

std::string_view describe(ParseError e) {
  switch (e) {
    case ParseError::NoDosHeader: return "no DOS header";
    case ParseError::NoPeSignature: return "no PE signature";
    case ParseError::BadCoffHeader: return "unreadable COFF file header";
    case ParseError::BadOptionalHeader: return "unreadable optional header";
    case ParseError::UnknownMagic: return "optional header of unknown magic";
    case ParseError::BadSectionTable: return "unreadable section table";
  }
  // Reached only for values outside the named cases.
  return "damaged image";
}

std::string_view describe(ImportError e) {
  switch (e) {
    case ImportError::Unmapped: return "import address outside the image";
    case ImportError::Unreadable: return "import data past the end of the file";
    case ImportError::TooLarge: return "import table too large";
  }
  return "damaged import table";
}

DataDirectory Image::directory(std::size_t index) const {
  // Lets callers ask for any index, e.g. the certificate entry of an image declaring only two
  // directories.
  return index < Directories.size() ? Directories[index] : DataDirectory{};
}

namespace {

// How many sections rvaToOffset steps back over when searching for one that still spans an
// address.
constexpr std::size_t kOverlapLookBack = 32;

std::uint64_t sectionEnd(const Section& s) {
  // A section spans the larger of its two sizes; summing in 64 bits means a 32-bit address plus
  // size cannot wrap.
  return std::uint64_t{s.VirtualAddress} + std::max(s.VirtualSize, s.SizeOfRawData);
}

}  // namespace

// stable_sort keeps table order among equal starts; EndsUpTo is a running maximum, so sections
// ending 0x5000 and then 0x3000 give 0x5000, 0x5000, and EndsUpTo[i] <= rva proves nothing at
// positions 0..i covers rva.
void Image::indexSections() {
  ByAddress.resize(Sections.size());
  for (std::uint32_t i = 0; i < ByAddress.size(); ++i) ByAddress[i] = i;
  std::stable_sort(ByAddress.begin(), ByAddress.end(), [&](std::uint32_t a, std::uint32_t b) {
    return Sections[a].VirtualAddress < Sections[b].VirtualAddress;
  });
  EndsUpTo.resize(ByAddress.size());
  StartsUpTo.resize(ByAddress.size());
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i < ByAddress.size(); ++i) {
    highest = std::max(highest, sectionEnd(Sections[ByAddress[i]]));
    EndsUpTo[i] = highest;
    StartsUpTo[i] = Sections[ByAddress[i]].VirtualAddress;
  }
}

std::optional<std::uint64_t> Image::rvaToOffset(std::uint64_t rva) const {
  std::uint64_t ignored = 0;
  return rvaToOffset(rva, &ignored);
}

std::optional<std::uint64_t> Image::rvaToOffset(std::uint64_t rva, std::uint64_t* mappedTo) const {
  *mappedTo = rva;
  // nullopt when s does not span rva; an empty inner optional when rva falls in the zero-filled
  // tail past the raw data; otherwise the file offset.
  auto mapIn = [&](const Section& s) -> std::optional<std::optional<std::uint64_t>> {
    if (rva < s.VirtualAddress || rva >= sectionEnd(s)) return std::nullopt;
    std::uint64_t delta = rva - s.VirtualAddress;
    // Beyond the raw data the loader zero-fills; the file holds nothing.
    if (delta >= s.SizeOfRawData) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{std::uint64_t{s.PointerToRawData} + delta};
  };
  // The index is used only when all three vectors match Sections in size, i.e. indexSections ran
  // after Sections last changed; otherwise every section is scanned in table order.
  if (ByAddress.size() == Sections.size() && EndsUpTo.size() == Sections.size() &&
      StartsUpTo.size() == Sections.size()) {
    // The last section starting at or below rva, then back while an earlier
    // one could still reach it.
    auto it = std::upper_bound(StartsUpTo.begin(), StartsUpTo.end(), rva,
                               [](std::uint64_t v, std::uint32_t start) { return v < start; });
    // The number of sections starting at or below rva; the look-back starts just below it.
    const std::size_t upper = static_cast<std::size_t>(it - StartsUpTo.begin());
    std::size_t pos = upper;
    for (std::size_t step = 0; pos > 0 && step < kOverlapLookBack; ++step) {
      --pos;
      if (EndsUpTo[pos] <= rva) break;  // nothing at or before here reaches rva
      const Section& s = Sections[ByAddress[pos]];
      if (auto hit = mapIn(s)) {
        // A higher address gives the same search and the same misses before
        // this section (they end at or below rva) while it stays below the
        // next section's start and inside this one's raw data.
        if (*hit) {
          // Section at 0x1000 with 0x400 raw bytes, next section at 0x2000: rva 0x1100 gives
          // mappedTo 0x1400. A zero-filled hit leaves mappedTo at rva.
          std::uint64_t to = std::uint64_t{s.VirtualAddress} + s.SizeOfRawData;  // within sectionEnd
          if (upper < StartsUpTo.size()) to = std::min<std::uint64_t>(to, StartsUpTo[upper]);
          *mappedTo = std::max(rva, to);
        }
        // A zero-filled hit returns its empty result at once, without trying other sections or the
        // header range.
        return *hit;
      }
    }
  } else {
    for (const auto& s : Sections)
      if (auto hit = mapIn(s)) return *hit;
  }
  // An address no section backs but below SizeOfHeaders is its own file offset.
  if (rva < SizeOfHeaders) return rva;
  return std::nullopt;
}

// Each step reads only what the one before located: lfanew gives the signature, the COFF header
// follows it by 4 bytes, the optional header by 20, the section table by optSize.
std::expected<Image, ParseError> parseImage(Reader& r) {
  Image img;
  auto mz = r.u16(0);
  auto lfanew = r.u32(0x3C);
  if (!mz || *mz != 0x5A4D || !lfanew) return std::unexpected(ParseError::NoDosHeader);

  std::uint8_t sig[4];
  if (!r.bytes(*lfanew, sig) || std::memcmp(sig, "PE\0\0", 4) != 0)
    return std::unexpected(ParseError::NoPeSignature);

  // Summed in 64 bits, so an lfanew near the 32-bit limit cannot wrap.
  const std::uint64_t coff = std::uint64_t{*lfanew} + 4;
  std::uint8_t fh[20];
  if (!r.bytes(coff, fh)) return std::unexpected(ParseError::BadCoffHeader);
  img.Machine = le16(fh);
  const std::uint16_t sectionCount = le16(fh + 2);
  const std::uint16_t optSize = le16(fh + 16);
  img.Characteristics = le16(fh + 18);

  const std::uint64_t opt = coff + 20;
  if (optSize > 0) {
    auto header = r.block(opt, optSize);
    // The whole optional header is read as one block; an optSize of 1 reads but fails the 2-byte
    // magic check.
    if (!header || optSize < 2) return std::unexpected(ParseError::BadOptionalHeader);
    const std::uint8_t* h = header->data();
    img.Magic = le16(h);
    std::size_t fixed = 0;
    if (img.Magic == kMagicPe32) {
      // The fixed part precedes the directory array; its last 4 bytes hold the declared directory
      // count.
      fixed = 96;
    } else if (img.Magic == kMagicPe32Plus) {
      fixed = 112;
    } else {
      return std::unexpected(ParseError::UnknownMagic);
    }
    if (optSize < fixed) return std::unexpected(ParseError::BadOptionalHeader);
    img.HasOptionalHeader = true;
    // ImageBase is 8 bytes at 24 in PE32+ and 4 bytes at 28 in PE32.
    img.ImageBase = img.pe32Plus() ? le64(h + 24) : le32(h + 28);
    img.SizeOfHeaders = le32(h + 60);
    const std::uint32_t declared = le32(h + fixed - 4);
    // Entries past the header's size or past the sixteenth are not there.
    std::size_t count = std::min<std::size_t>({declared, kMaxDirectories, (optSize - fixed) / 8});
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* d = h + fixed + 8 * i;
      img.Directories.push_back({le32(d), le32(d + 4)});
    }
  }

  const std::uint64_t table = opt + optSize;
  const std::uint64_t tableSize = std::uint64_t{sectionCount} * kSectionHeaderSize;
  // The whole table is checked up front; a count of 0 needs only the table offset to lie within
  // the file.
  if (!r.fits(table, tableSize)) return std::unexpected(ParseError::BadSectionTable);
  img.Sections.reserve(sectionCount);
  for (std::uint64_t i = 0; i < sectionCount; ++i) {
    std::uint8_t sh[kSectionHeaderSize];
    if (!r.bytes(table + i * kSectionHeaderSize, sh))
      return std::unexpected(ParseError::BadSectionTable);
    Section s;
    std::size_t nameLength = 8;
    while (nameLength > 0 && sh[nameLength - 1] == 0) --nameLength;
    s.Name.assign(reinterpret_cast<const char*>(sh), nameLength);
    s.VirtualSize = le32(sh + 8);
    s.VirtualAddress = le32(sh + 12);
    s.SizeOfRawData = le32(sh + 16);
    s.PointerToRawData = le32(sh + 20);
    s.Characteristics = le32(sh + 36);
    img.Sections.push_back(std::move(s));
  }
  // Must come last: rvaToOffset's fast path relies on these vectors matching Sections.
  img.indexSections();
  return img;
}

std::expected<std::vector<Import>, ImportError> readImports(
    Reader& r, const Image& img, const std::function<bool(std::string_view)>& keep) {
  std::vector<Import> out;
  const DataDirectory dir = img.directory(kDirImport);
  // No import directory means an empty list, not an error.
  if (dir.VirtualAddress == 0) return out;

  const std::uint64_t width = img.pe32Plus() ? 8 : 4;
  // The top bit of a thunk marks import by ordinal, which this walk skips.
  const std::uint64_t ordinalFlag = img.pe32Plus() ? (std::uint64_t{1} << 63) : 0x80000000u;
  // One budget counts descriptors and thunks together: 1,100 descriptors of 1,100 thunks each need
  // about 1.2 million steps and end in TooLarge.
  std::uint64_t budget = kImportBudget;
  struct {
    // All ones never equals a computed name address, which is at most 0x80000001, so the first
    // name is always read.
    std::uint64_t rva = ~std::uint64_t{0};
    std::string name;
    bool kept = false;
  } lastName;

  // Walks step through one section at a time: the range found last is
  // tried before a new search (one per kind of walk, as they alternate).
  struct Mapped {
    // from 1 to 0 is an empty range, so the first lookup always searches.
    std::uint64_t from = 1, to = 0, offset = 0;
  };
  // Inside [from, to) the offset follows by distance from from, as rvaToOffset promises; a
  // zero-filled or header hit sets to == rva, an empty range, so the next call searches again.
  auto mapVia = [&](Mapped& m, std::uint64_t rva) -> std::expected<std::uint64_t, ImportError> {
    if (rva >= m.from && rva < m.to) return m.offset + (rva - m.from);
    std::uint64_t to = rva;
    auto off = img.rvaToOffset(rva, &to);
    if (!off) return std::unexpected(ImportError::Unmapped);
    m = {rva, to, *off};
    return *off;
  };
  // thunkRange follows the thunk array while other serves descriptors and names, which the walk
  // visits in turn between thunks.
  Mapped other, thunkRange;
  auto at = [&](std::uint64_t rva) { return mapVia(other, rva); };

  for (std::uint64_t i = 0;; ++i) {
    if (budget-- == 0) return std::unexpected(ImportError::TooLarge);
    auto descOff = at(std::uint64_t{dir.VirtualAddress} + i * kDescriptorSize);
    if (!descOff) return std::unexpected(descOff.error());
    std::uint8_t d[kDescriptorSize];
    if (!r.bytes(*descOff, d)) return std::unexpected(ImportError::Unreadable);
    // An all-zero descriptor ends the table.
    if (std::all_of(std::begin(d), std::end(d), [](std::uint8_t b) { return b == 0; })) break;

    // Lookup table address at byte 0, library name at 12, address table at 16 of each descriptor.
    const std::uint32_t lookup = le32(d);
    const std::uint32_t nameRva = le32(d + 12);
    const std::uint32_t iat = le32(d + 16);
    auto nameOff = at(nameRva);
    if (!nameOff) return std::unexpected(nameOff.error());
    auto library = r.cstring(*nameOff, kMaxLibraryName);
    if (!library) return std::unexpected(ImportError::Unreadable);

    // Images without a lookup table carry the names in the address table.
    const std::uint64_t thunks = lookup != 0 ? lookup : iat;
    // A descriptor with neither table adds no functions but still cost budget.
    if (thunks == 0) continue;
    for (std::uint64_t k = 0;; ++k) {
      if (budget-- == 0) return std::unexpected(ImportError::TooLarge);
      auto thunkOff = mapVia(thunkRange, thunks + k * width);
      if (!thunkOff) return std::unexpected(thunkOff.error());
      auto entry = width == 8 ? r.u64(*thunkOff) : r.u32(*thunkOff).transform([](std::uint32_t v) {
        return std::uint64_t{v};
      });
      if (!entry) return std::unexpected(ImportError::Unreadable);
      // A zero thunk ends this descriptor's list.
      if (*entry == 0) break;
      if (*entry & ordinalFlag) continue;
      // Bits 30..0 hold the hint/name entry; its name follows the 2-byte hint.
      // Tables often name one entry many times over; the name read last is
      // not looked up, read nor filtered again.
      const std::uint64_t nameRvaHere = (*entry & 0x7FFFFFFFu) + 2;
      if (nameRvaHere != lastName.rva) {
        auto hintOff = at(nameRvaHere);
        if (!hintOff) return std::unexpected(hintOff.error());
        auto function = r.cstringView(*hintOff, kMaxFunctionName);
        if (!function) return std::unexpected(ImportError::Unreadable);
        // Copied at once because the next cstringView reuses the reader's buffer; with no keep,
        // every name is kept.
        lastName = {nameRvaHere, std::string(*function), !keep || keep(*function)};
      }
      // A repeated name reuses the cached verdict, but the library is copied into each kept entry.
      if (lastName.kept) out.push_back({*library, lastName.name});
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> readSectionData(Reader& r, const Section& s) {
  // Fails as a whole when the raw data runs past the end; a SizeOfRawData of 0 gives an empty
  // vector when PointerToRawData lies within the file.
  return r.block(s.PointerToRawData, s.SizeOfRawData);
}

}  // namespace kes::pe
