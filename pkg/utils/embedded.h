#pragma once
// Read-only file trees compiled into the program (migrations, the browser
// apps, the notices). A tree comes from `quelta_embed(<target> <name> <dir>)`
// in CMake, which gives the library <target> and the header
// "embedded/<name>.h" declaring `const utils::EmbeddedFs& quelta::embedded::<name>()`:
//
//   #include "embedded/migrations.h"
//   const auto& fs = quelta::embedded::migrations();
//   if (auto sql = fs.Read("1_init.up.sql")) ...;        // file content
//   for (const auto& f : fs.Files()) ...;               // every file, sorted by path
//
// Paths are relative to the tree's root, "/"-separated, without a leading "/".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelta::utils {

// One compiled-in file: its path in the tree and its bytes (static storage).
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// A tree of compiled-in files. Immutable after construction: may be shared
// between threads freely.
class EmbeddedFs {
 public:
  explicit EmbeddedFs(std::span<const EmbeddedFile> files);

  // The content of the file at `path`, or nullopt when no file has that path
  // (a directory is not a file).
  std::optional<std::string_view> Read(std::string_view path) const;

  // Whether `path` names a directory: the root "" or a prefix of some file's
  // path ending at a "/".
  bool IsDir(std::string_view path) const;

  // The names directly inside directory `dir` ("" for the root), files and
  // subdirectories alike, in byte order; empty when `dir` is no directory.
  std::vector<std::string> List(std::string_view dir) const;

  // Every file in byte order of the paths.
  const std::vector<EmbeddedFile>& Files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;
};

}  // namespace quelta::utils
