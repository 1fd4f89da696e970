/*
 * Turns a request path into a name in a read-only tree and answers with the bytes found there.
 * StaticTree decodes and checks the path, asks its finder for the name, and hands a hit to
 * SendFile, which picks the content type from the name and refers to the bytes without copying
 * them. Requests that yield no file or directory are passed on, so several trees can be stacked in
 * one route table. The options are shared read-only by all requests.
 */
#include "pkg/httpserver/static_files.h"

#include <memory>

namespace quelta::httpserver {

std::string_view ContentTypeForPath(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "dist/v1.2/README" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = path.substr(dot + 1);
  for (const auto& [known, type] : kTypes) {
    if (EqualsIgnoreCase(known, ext)) return type;
  }
  return "application/octet-stream";
}

// True when a segment of the path is "." or "..": such paths name nothing in a tree.
static bool HasDotSegment(std::string_view path) {
  size_t pos = 0;
  // The bound includes the path's size so that an empty last segment is visited too; end + 1 then
  // moves past it and ends the loop. Only whole segments count, so "..." and "a..b" are accepted.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "." || segment == "..") return true;
    pos = end + 1;
  }
  return false;
}

static void SendFile(Context& ctx, std::string_view name, std::string_view bytes) {
  // An earlier tree may have set 404 before passing the request on; clearing keeps that from
  // leaking into this answer.
  ctx.response.Clear();
  ctx.response.status = 200;
  ctx.response.content_type.assign(ContentTypeForPath(name));
  ctx.response.static_body = bytes;
}

FileFinder EmbeddedFinder(const utils::EmbeddedFs& fs) {
  // Captures the tree by reference. Files are tried before directories, and a path that is neither
  // gives the default entry, Missing.
  return [&fs](std::string_view path) -> FileEntry {
    if (auto bytes = fs.Read(path)) return {FileEntry::Kind::File, *bytes};
    if (fs.IsDir(path)) return {FileEntry::Kind::Directory, {}};
    return {};
  };
}

Handler StaticTree(StaticTreeOptions options) {
  // Copies of a std::function copy its callable, so the shared pointer lets them all use one set
  // of options.
  auto opts = std::make_shared<const StaticTreeOptions>(std::move(options));
  return [opts](Context& ctx) {
    // Passes on without touching the status, leaving the answer to later entries.
    if (ctx.request.verb != Method::Get && ctx.request.verb != Method::Head) {
      ctx.Next();
      return;
    }
    std::string_view path = ctx.request.path;
    std::string_view rest = path.starts_with(opts->prefix) ? path.substr(opts->prefix.size()) : path;
    auto decoded = PercentDecode(rest, false);
    // The checks run on the decoded text, where "%2e%2e" has become ".." and "%2F" a real
    // separator; on the raw path they would miss both.
    if (!decoded || HasDotSegment(*decoded) || decoded->find('\0') != std::string::npos) {
      ctx.response.status = 404;
      ctx.Next();
      return;
    }
    std::string_view relative = *decoded;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    while (relative.ends_with('/')) relative.remove_suffix(1);
    // Builds the slash-free form the finder expects. With root "dist", "/app.js" gives
    // "dist/app.js" and "/" gives "dist"; with an empty root, "/l//ui.css/" under prefix "/l/"
    // gives "ui.css".
    std::string name = opts->root;
    if (!name.empty() && !relative.empty()) name.push_back('/');
    name += relative;

    FileEntry entry = opts->find(name);
    if (entry.kind == FileEntry::Kind::Directory) {
      // An empty name is the tree's root, where a joining slash would produce a leading one.
      std::string index_name = name.empty() ? opts->index : name + "/" + opts->index;
      FileEntry index = opts->find(index_name);
      if (index.kind != FileEntry::Kind::File) {
        // Ends the chain here: unlike a missing file, a directory without an index is not offered
        // to later entries.
        ctx.response.SendStatus(403);
        return;
      }
      // The index file's name is passed, not the directory's, so the content type comes from its
      // extension.
      SendFile(ctx, index_name, index.bytes);
      return;
    }
    if (entry.kind == FileEntry::Kind::File) {
      SendFile(ctx, name, entry.bytes);
      return;
    }
    ctx.response.status = 404;
    ctx.Next();
  };
}

}  // namespace quelta::httpserver
