#include "absolute_path/absolute_path.hpp"

#include <cstdint>
#include <utility>

#include "tessaron_base/path_components.hpp"
#include "tessaron_error/debug_text.hpp"

namespace absolute_path {
namespace {

using tessaron_error::debug_text::quote;

// The components of an absolute path after its root, the way the engine
// reads a path: repeated separators are one separator, a trailing separator
// adds nothing, and "." components are no components. ".." stays a component
// (resolving it would need the file system).
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path) : walk_(path) {}

  // The next component, or none at the end.
  std::optional<std::string_view> next() {
    while (const auto component = walk_.next()) {
      if (component->kind != tessaron_base::path_components::ComponentKind::Root) return component->text;
    }
    return std::nullopt;
  }
  // Where the component last returned ends in the path.
  std::size_t end() const noexcept { return walk_.end(); }

 private:
  tessaron_base::path_components::ComponentWalk walk_;
};

}  // namespace

AbsolutePathError::AbsolutePathError(Kind kind, std::filesystem::path path,
                                     std::optional<tessaron_error::Error> io)
    : kind_(kind), path_(std::move(path)), io_error_(std::move(io)) {}

AbsolutePathError AbsolutePathError::PathIsNotAbsolute(std::filesystem::path path) {
  return AbsolutePathError(Kind::PathIsNotAbsolute, std::move(path), std::nullopt);
}

AbsolutePathError AbsolutePathError::PathHoldsNul(std::filesystem::path path) {
  return AbsolutePathError(Kind::PathHoldsNul, std::move(path), std::nullopt);
}

AbsolutePathError AbsolutePathError::NoCurrentDirectory(tessaron_error::Error io_error) {
  return AbsolutePathError(Kind::NoCurrentDirectory, {}, std::move(io_error));
}

std::string AbsolutePathError::display() const {
  switch (kind_) {
    case Kind::PathIsNotAbsolute: return "Path " + quote(path_.native()) + " is not absolute.";
    case Kind::PathHoldsNul: return "Path " + quote(path_.native()) + " holds a NUL character.";
    case Kind::NoCurrentDirectory: break;
  }
  return "There is no current directory, error = " + io_error_->debug();
}

std::string AbsolutePathError::debug() const {
  switch (kind_) {
    case Kind::PathIsNotAbsolute: return "PathIsNotAbsolute(" + quote(path_.native()) + ")";
    case Kind::PathHoldsNul: return "PathHoldsNul(" + quote(path_.native()) + ")";
    case Kind::NoCurrentDirectory: break;
  }
  return "NoCurrentDirectory(" + io_error_->debug() + ")";
}

AbsolutePath AbsolutePath::with_path(std::filesystem::path path) {
  // Absolute on this platform means rooted; the test is on the text so that
  // nothing consults the working directory.
  if (path.native().empty() || path.native().front() != '/') {
    throw tessaron_error::Error(AbsolutePathError::PathIsNotAbsolute(std::move(path)));
  }
  refuse_nul(path);
  return AbsolutePath(std::move(path));
}

void AbsolutePath::refuse_nul(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    throw tessaron_error::Error(AbsolutePathError::PathHoldsNul(path));
  }
}

AbsolutePath AbsolutePath::join(const std::filesystem::path& component) const {
  // std::filesystem's append on this platform is the rule we want: an
  // absolute component replaces, otherwise one separator unless already there,
  // and an empty component leaves a trailing separator.
  return AbsolutePath(path_buf_ / component);
}

std::optional<AbsolutePath> AbsolutePath::parent() const {
  const std::string& text = path_buf_.native();
  ComponentCursor cursor(text);
  // The parent ends where the second-to-last component ends; with a single
  // component it is the root, and the root itself has none.
  std::size_t count = 0;
  std::size_t last_end = 0;
  std::size_t previous_end = 0;
  while (cursor.next()) {
    ++count;
    previous_end = last_end;
    last_end = cursor.end();
  }
  if (count == 0) return std::nullopt;
  if (count == 1) return AbsolutePath(std::filesystem::path("/"));
  return AbsolutePath(std::filesystem::path(text.substr(0, previous_end)));
}

bool AbsolutePath::pop() {
  std::optional<AbsolutePath> up = parent();
  if (!up) return false;
  path_buf_ = std::move(up->path_buf_);
  return true;
}

std::string AbsolutePath::debug() const {
  return "AbsolutePath { path_buf: " + quote(path_buf_.native()) + " }";
}

bool operator==(const AbsolutePath& a, const AbsolutePath& b) noexcept {
  if (a.path_buf_.native() == b.path_buf_.native()) return true;
  ComponentCursor x(a.path_buf_.native());
  ComponentCursor y(b.path_buf_.native());
  for (;;) {
    const auto p = x.next();
    const auto q = y.next();
    if (!p || !q) return !p && !q;
    if (*p != *q) return false;
  }
}

std::size_t AbsolutePath::hash() const noexcept {
  // FNV-1a over the components, each followed by a NUL (which no component
  // can contain), so that the hash agrees with ==.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  ComponentCursor cursor(path_buf_.native());
  while (const auto part = cursor.next()) {
    for (char ch : *part) mix(static_cast<unsigned char>(ch));
    mix(0);
  }
  return static_cast<std::size_t>(h);
}

}  // namespace absolute_path
