// A path that is absolute by construction.
//
// Every file and directory the engine names on disk is an `AbsolutePath`, so
// nothing ever resolves against the process's working directory. The only way
// in from an arbitrary path is the checked constructor `with_path`; joining,
// taking the parent and copying start from a value that is already absolute.
// `with_path` also refuses a NUL character: the system calls would read the
// path only up to it and so reach another file (a path from the host may
// hold one). A component given to `join` is the caller's to check.
//
// The path is kept exactly as given: it is not normalised, made canonical,
// resolved against links or checked for existence ("." and ".." stay).
// Equality, hashing and `parent` work on the path's components, the way the
// engine means paths, not on its bytes: /a/b, /a/b/, /a//b and /a/./b are the
// same path.
//
// Thread rule: a value type; distinct values may be used from distinct
// threads, one value from several threads only for reading.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron_error/failure.hpp"

namespace absolute_path {

// The failure of this module. Its display text names the refused path; its
// debug text is the kind's name with its value in parentheses. No cause, no
// backtrace of its own (the `Error` it is raised in captures one).
class AbsolutePathError final : public tessaron_error::Failure {
 public:
  enum class Kind { PathIsNotAbsolute, PathHoldsNul, NoCurrentDirectory };

  static AbsolutePathError PathIsNotAbsolute(std::filesystem::path path);
  static AbsolutePathError PathHoldsNul(std::filesystem::path path);
  static AbsolutePathError NoCurrentDirectory(tessaron_error::Error io_error);

  Kind kind() const noexcept { return kind_; }
  // The refused path (PathIsNotAbsolute and PathHoldsNul; empty otherwise).
  const std::filesystem::path& path() const noexcept { return path_; }

  std::string display() const override;
  std::string debug() const override;
  std::string_view name() const override { return "absolute_path::AbsolutePathError"; }

 private:
  AbsolutePathError(Kind kind, std::filesystem::path path, std::optional<tessaron_error::Error> io);

  Kind kind_;
  std::filesystem::path path_;
  std::optional<tessaron_error::Error> io_error_;
};

class AbsolutePath {
 public:
  // The checked constructor. Throws `Error` holding
  // `AbsolutePathError::PathIsNotAbsolute` (carrying `path`) when `path` does
  // not begin with "/" (the empty path included), else
  // `AbsolutePathError::PathHoldsNul` (carrying `path`) when it holds a NUL
  // character.
  static AbsolutePath with_path(std::filesystem::path path);

  // Throws `Error` holding `AbsolutePathError::PathHoldsNul` (carrying `path`)
  // when `path` holds a NUL character: the check of `with_path`, for a path
  // that need not be absolute yet.
  static void refuse_nul(const std::filesystem::path& path);

  // This path with `component` appended: a separator is inserted unless the
  // path already ends with one; an absolute component replaces the whole
  // path; an empty component adds a trailing separator. Never fails.
  AbsolutePath join(const std::filesystem::path& component) const;

  // The path without its last component (a prefix of this path's text, with
  // trailing separators and "." components dropped); none for the root.
  std::optional<AbsolutePath> parent() const;

  // Replaces this path by its parent; false, unchanged, when it has none.
  bool pop();

  const std::filesystem::path& path() const noexcept { return path_buf_; }
  operator const std::filesystem::path&() const noexcept { return path_buf_; }  // NOLINT: a view conversion
  const std::filesystem::path* operator->() const noexcept { return &path_buf_; }
  const std::filesystem::path& operator*() const noexcept { return path_buf_; }

  // Gives up the inner path.
  std::filesystem::path into_path_buf() && { return std::move(path_buf_); }

  // AbsolutePath { path_buf: "/a/b" }
  std::string debug() const;

  // Component-wise: /a/b == /a/b/ == /a//b.
  friend bool operator==(const AbsolutePath& a, const AbsolutePath& b) noexcept;
  // Consistent with ==.
  std::size_t hash() const noexcept;

 private:
  explicit AbsolutePath(std::filesystem::path path) : path_buf_(std::move(path)) {}

  std::filesystem::path path_buf_;
};

}  // namespace absolute_path

template <>
struct std::hash<absolute_path::AbsolutePath> {
  std::size_t operator()(const absolute_path::AbsolutePath& p) const noexcept { return p.hash(); }
};
