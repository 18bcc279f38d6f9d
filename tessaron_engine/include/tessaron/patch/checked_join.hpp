// The one join of a manifest-relative path onto an install, "content" or
// "downloading" directory.
//
// Manifest paths are refused at reading when they could leave the content
// directory, but a manifest or a journal row may reach the patching engine
// by another road. So every write, rename and delete of the engine forms its
// target through `checked_join`, which refuses a path that is empty, absolute,
// holds a ".." component or a NUL (the rules of
// `tessaron::manifest::unsafe_file_path_reason`, "\" counting as a separator):
// no file operation can then land outside the directory it was meant for.
//
// Thread rule: a pure function.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "absolute_path/absolute_path.hpp"

namespace tessaron::patch {

// `directory` joined with `relative_path`.
// Throws: Error holding an IoFailure of kind InvalidInput, naming the path and
// the directory: refusing to join "../x" onto "/games/app/content": the path
// holds a ".." component
absolute_path::AbsolutePath checked_join(const absolute_path::AbsolutePath& directory,
                                         std::string_view relative_path);

inline absolute_path::AbsolutePath checked_join(const absolute_path::AbsolutePath& directory,
                                                const std::string& relative_path) {
  return checked_join(directory, std::string_view(relative_path));
}

inline absolute_path::AbsolutePath checked_join(const absolute_path::AbsolutePath& directory,
                                                const char* relative_path) {
  return checked_join(directory, std::string_view(relative_path));
}

inline absolute_path::AbsolutePath checked_join(const absolute_path::AbsolutePath& directory,
                                                const std::filesystem::path& relative_path) {
  return checked_join(directory, std::string_view(relative_path.native()));
}

}  // namespace tessaron::patch
