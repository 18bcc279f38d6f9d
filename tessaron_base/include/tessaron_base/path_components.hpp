// The one walk over the components of a path text, and the rule sets the
// engine reads paths by.
//
// Nothing here touches the file system: ".." is never resolved, links are
// never followed. `std::filesystem::path` iterates differently (it yields an
// empty name after a trailing separator and keeps every "."), which is why
// the walk is written out here.
//
// Two rule sets, as data (`Rules`):
//   kPathRules     how the engine reads a path it holds: "/" separates and a
//                  backslash is an ordinary character; a leading "/" is the
//                  root component; empty components (repeated or trailing
//                  separators) are no components; a "." is a component only
//                  at the very start of a relative path ("./a" has two
//                  components, "a/./b" two, "." and "./" one).
//                  /a/b, /a/b/, /a//b and /a/./b have the same components.
//   kSegmentRules  how a manifest's file keys are checked: "/" and "\" both
//                  separate (manifests written on Windows use "\"), and every
//                  segment between separators is a component as written,
//                  empty ones included ("a//b" has three, "/a" and "a/" two,
//                  "" one); no root, and "." is a component wherever it
//                  stands.
// Under both, a component is classified by its text: "." CurrentDir, ".."
// ParentDir, the root Root, anything else Normal.
//
// Thread rule: pure functions over the text given; a walk is a value that
// borrows the text, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaron_base::path_components {

// In the order paths compare component by component where kinds differ.
enum class ComponentKind : std::uint8_t { Root, CurrentDir, ParentDir, Normal };

struct Component {
  ComponentKind kind = ComponentKind::Normal;
  // The component's bytes in the walked text ("/" for the root).
  std::string_view text;
  friend bool operator==(const Component&, const Component&) = default;
};

struct Rules {
  // "\" separates as "/" does.
  bool backslash_separates = false;
  // Every segment between separators is a component, as written: empty ones
  // and "." ones included, and a leading separator is no root.
  bool every_segment = false;
};
inline constexpr Rules kPathRules{.backslash_separates = false, .every_segment = false};
inline constexpr Rules kSegmentRules{.backslash_separates = true, .every_segment = true};

constexpr bool is_separator(char c, Rules rules) noexcept {
  return c == '/' || (rules.backslash_separates && c == '\\');
}

// The components of a path text, front to back.
class ComponentWalk {
 public:
  constexpr explicit ComponentWalk(std::string_view text, Rules rules = kPathRules) noexcept
      : text_(text), rules_(rules) {}

  // The next component, or none at the end.
  constexpr std::optional<Component> next() noexcept {
    return rules_.every_segment ? next_segment() : next_component();
  }

  // The offset in the text just past the component `next` returned last.
  constexpr std::size_t end() const noexcept { return end_; }

 private:
  static constexpr ComponentKind kind_of(std::string_view part) noexcept {
    if (part == ".") return ComponentKind::CurrentDir;
    if (part == "..") return ComponentKind::ParentDir;
    return ComponentKind::Normal;
  }

  constexpr std::size_t segment_end(std::size_t from) const noexcept {
    while (from < text_.size() && !is_separator(text_[from], rules_)) ++from;
    return from;
  }

  constexpr std::optional<Component> next_segment() noexcept {
    // A text of n separators has n + 1 segments: `pos_` runs past the end
    // once the last one is taken.
    if (pos_ > text_.size()) return std::nullopt;
    end_ = segment_end(pos_);
    const std::string_view part = text_.substr(pos_, end_ - pos_);
    pos_ = end_ + 1;
    return Component{kind_of(part), part};
  }

  constexpr std::optional<Component> next_component() noexcept {
    const bool first = pos_ == 0;
    if (first && !text_.empty() && is_separator(text_.front(), rules_)) {
      pos_ = end_ = 1;
      return Component{ComponentKind::Root, text_.substr(0, 1)};
    }
    while (pos_ < text_.size()) {
      while (pos_ < text_.size() && is_separator(text_[pos_], rules_)) ++pos_;
      const std::size_t start = pos_;
      pos_ = segment_end(pos_);
      const std::string_view part = text_.substr(start, pos_ - start);
      if (part.empty()) continue;
      // Only a "." that starts a relative path is a component of its own.
      if (part == "." && start != 0) continue;
      end_ = pos_;
      return Component{kind_of(part), part};
    }
    return std::nullopt;
  }

  std::string_view text_;
  Rules rules_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// The first component of `path` under `rules` for which `pred` holds; none
// when no component matches.
template <class Pred>
constexpr std::optional<std::string_view> find_component(std::string_view path, Rules rules, Pred&& pred) {
  ComponentWalk walk(path, rules);
  while (const std::optional<Component> c = walk.next()) {
    if (pred(c->text)) return c->text;
  }
  return std::nullopt;
}

// Checks a relative file path (a manifest's file key, or a path read back as
// one) for use below a directory, under kSegmentRules. Returns the reason it
// is refused, or nothing when it is safe: refused are the empty path, a NUL
// character, an absolute path (leading separator), a trailing separator, and
// any "..", "." or empty component. What passes names a file strictly below
// the directory, spelt one way up to its separators.
std::optional<std::string_view> unsafe_file_path_reason(std::string_view path) noexcept;

}  // namespace tessaron_base::path_components
