/*
 * Looks up files and directories in a list of paths kept in byte order. Directories are not
 * stored: they follow from the "/" in the file paths. Since paths with a common prefix stand
 * together, each lookup is a binary search, followed for listings by a walk over the neighbours.
 */
#include "pkg/utils/embedded.h"

#include <algorithm>

namespace quelta::utils {
namespace {

bool ByPath(const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }

}  // namespace

// Copies only the views, so the paths and bytes must outlive the tree.
EmbeddedFs::EmbeddedFs(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(), ByPath);
}

std::optional<std::string_view> EmbeddedFs::Read(std::string_view path) const {
  // The search gives the first path not below the wanted one, perhaps another file's, hence the
  // comparison after it.
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{path, {}}, ByPath);
  if (it == files_.end() || it->path != path) return std::nullopt;
  return it->data;
}

bool EmbeddedFs::IsDir(std::string_view path) const {
  if (path.empty()) return true;
  // The added "/" keeps "su" from matching "sub/x".
  const std::string prefix = std::string(path) + '/';
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{prefix, {}}, ByPath);
  return it != files_.end() && it->path.starts_with(prefix);
}

std::vector<std::string> EmbeddedFs::List(std::string_view dir) const {
  std::vector<std::string> names;
  const std::string prefix = dir.empty() ? std::string() : std::string(dir) + '/';
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{prefix, {}}, ByPath);
  for (; it != files_.end() && it->path.starts_with(prefix); ++it) {
    std::string_view rest = it->path.substr(prefix.size());
    // Without a "/" the search gives npos and the whole rest is the file's name.
    std::string_view name = rest.substr(0, rest.find('/'));
    if (names.empty() || names.back() != name) names.emplace_back(name);
  }
  // "a.b" sorts before "a/x" in the file list but after the directory name "a":
  // sort the names themselves.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace quelta::utils
