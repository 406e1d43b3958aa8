// A folder being walked: its listing, and the looks fileStartsWith and
// lookFile take at each of its files and the opens of them, made by name
// relative to the open folder where the system allows it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/filelook.h"
#include "platform/platform.h"

namespace kes::platform {

// On Linux the looks open each file relative to the folder's own
// descriptor, so the system does not resolve the folder's path again for
// every file; on Windows they go by the whole path, as fileStartsWith does.
// `release` gives the descriptor back while the walk is in a sub-folder
// (one per level would pile up in a deep tree); the next look opens the
// folder again by its path.
class Folder {
 public:
  explicit Folder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { release(); }

  // As listDir.
  std::optional<std::vector<DirEntry>> list();
  // As list(), except that a listing that fails part way gives nothing
  // rather than the entries read up to the failure.
  std::optional<std::vector<DirEntry>> listWhole();
  // As fileStartsWith for the entry `name` of the folder, which its listing
  // gave as `listed`. On Linux a file listed as regular is read first and
  // its type and size are asked only when its first bytes match (anything
  // put in its place since answers the read with an error or fails the
  // type); any other entry has its type and size asked first.
  bool fileStartsWith(const std::filesystem::path::string_type& name, DirEntry::Type listed,
                      std::uint64_t minSize, std::uint64_t maxSize, std::string_view head);
  // As lookFile for the entry `name` of the folder (links followed).
  std::optional<FileLook> lookFile(const std::filesystem::path::string_type& name);
  // As InputFile::open for the entry `name` of the folder (the error texts
  // name its whole path).
  std::expected<InputFile, OpenError> openFile(const std::filesystem::path::string_type& name);
  void release();

 private:
  // The listing; `failed`, when given, tells whether it ended on an error.
  std::optional<std::vector<DirEntry>> listing(bool* failed);
  // Linux: the open folder, opened again by its path after a release; -1
  // when it does not open.
  int descriptor();

  std::filesystem::path dir_;
  int descriptor_ = -1;  // Linux only
};

}  // namespace kes::platform
