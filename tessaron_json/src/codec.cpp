/*
 * Holds the parts of the codecs that depend on no record type: callers pass names as plain arrays
 * and get back an index into them. A tagged value is read twice. The scan here checks it to its
 * closing bracket, finds the alternative and returns the offsets the second reading needs.
 * Failures of a value as a whole are thrown without a position and get one as they leave the
 * enclosing object or array.
 */
#include "tessaron_json/codec.hpp"

namespace tessaron_json::detail {

void fail_missing_field(const Reader& r, std::string_view key) {
  r.fail_custom("missing field `" + std::string(key) + "`");
}

void fail_duplicate_field(const Reader& r, std::string_view key) {
  r.fail_custom("duplicate field `" + std::string(key) + "`");
}

std::string struct_length_text(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

// Call after `used` elements were read, before the closing bracket. In content mode, 2 used and 3
// left over give "invalid length 5, expected 2 elements in sequence".
void finish_fixed_array(Reader& r, std::size_t used) {
  if (r.content_mode()) {
    // A kept array tells its length; elements left over fail by count.
    std::size_t extra = 0;
    while (r.next_element()) {
      r.skip_value();
      ++extra;
    }
    if (extra > 0) {
      r.fail_invalid_length(used + extra, used == 1 ? std::string("1 element in sequence")
                                                    : std::to_string(used) + " elements in sequence");
    }
  }
  r.end_array();
}

std::size_t variant_index(Reader& r, std::string_view found, const std::string_view* names,
                          std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == found) return i;
  }
  r.fail_unknown_variant(found, names, count);
}

std::size_t read_variant_identifier(Reader& r, const std::string_view* names, std::size_t count) {
  const std::string_view found = r.read_str("variant identifier");
  return variant_index(r, found, names, count);
}

TagScan scan_tagged(Reader& r, std::string_view tag, const std::string_view* names,
                    std::size_t count, std::string_view expected) {
  switch (r.peek()) {
    case Peek::Object: {
      const std::size_t start = r.offset();
      r.begin_object(expected);
      // `count` means that no tag was seen yet; `variant_index` returns only smaller values, so
      // the two cannot be confused. The tag may stand anywhere among the members.
      std::size_t index = count;
      try {
        std::string_view key;
        while (r.next_key(key)) {
          if (key == tag) {
            if (index != count) fail_duplicate_field(r, tag);
            r.colon();
            index = read_variant_identifier(r, names, count);
          } else {
            r.colon();
            r.skip_value_fully();
          }
        }
        if (index == count) fail_missing_field(r, tag);
        r.end_object();
      } catch (ReadFailure& failure) {
        // Syntax faults keep the position they were thrown with; a missing or duplicate tag gets
        // its place here.
        if (!failure.positioned()) r.place_failure(failure, '}');
        throw;
      }
      return TagScan{index, start, false, r.offset()};
    }
    case Peek::Array: {
      r.begin_array(expected);
      std::size_t index = 0;
      std::size_t replay_from = 0;
      try {
        if (!r.next_element()) fail_missing_field(r, tag);
        index = read_variant_identifier(r, names, count);
        // In `["a",1]` this is offset 4, the comma after the tag, so the second reading starts
        // past the opening bracket.
        replay_from = r.offset();
        while (r.next_element()) r.skip_value_fully();
        r.end_array();
      } catch (ReadFailure& failure) {
        if (!failure.positioned()) r.place_failure(failure, ']');
        throw;
      }
      return TagScan{index, replay_from, true, r.offset()};
    }
    default:
      r.fail_invalid_type(expected);
  }
}

void expect_no_more_elements(Reader& r) {
  // The caller is already inside the array, so this takes the nesting level that `begin_array`
  // would have taken.
  r.enter_nesting();
  finish_fixed_array(r, 0);
}

std::size_t read_string_enum(Reader& r, const std::string_view* names, std::size_t count,
                             std::string_view expected) {
  const Peek next = r.peek();
  if (next == Peek::String) {
    const std::string_view found = r.read_str();
    return variant_index(r, found, names, count);
  }
  if (!r.content_mode() || next != Peek::Object) r.fail_invalid_type(r.content_mode() ? "string or map" : expected);
  // The members kept for a tagged alternative also give a value as a map
  // with a single key naming it and holding null.
  r.begin_object("string or map");
  std::string_view key;
  if (!r.next_key(key)) r.fail_custom("invalid value: map, expected map with a single key");
  // Copied because the key's view dies when the next string is read, which `skip_value` or
  // `next_key` may do.
  const std::string name(key);
  r.colon();
  const std::size_t value_at = r.offset();
  const bool unit = r.read_null_if_present();
  if (!unit) r.skip_value();
  if (r.next_key(key)) r.fail_custom("invalid value: map, expected map with a single key");
  r.end_object();
  // Looked up before the null check, so `{"NOPE": 5}` fails for its unknown name, not for the 5.
  const std::size_t index = variant_index(r, name, names, count);
  if (!unit) {
    // Goes back to the value already skipped, so that the failure can describe it.
    r.set_offset(value_at);
    r.fail_invalid_type("unit");
  }
  return index;
}

}  // namespace tessaron_json::detail

namespace tessaron_json {

std::string Codec<uint128>::debug(uint128 value) { return tessaron_error::debug_text::of(value); }

}  // namespace tessaron_json
