/*
 * Fills the manifest input record from a configuration and gives two publish records their JSON
 * and debug forms. The write functions emit keys in a fixed order through the Writer, while the
 * debug functions build one line of text with the type name in front and strings quoted. Lists of
 * strings go through a shared helper in each form.
 */
#include "tessaron/config/publish_records.hpp"

#include "tessaron/config/build_config.hpp"
#include "tessaron_error/debug_text.hpp"

namespace tessaron::api_client::responses {

// Takes over these four fields only; launch options, install scripts, file rules and storage of
// the configuration do not enter this record.
ManifestInput::ManifestInput(const tessaron::config::ManifestConfig& config)
    : label(config.label),
      platforms(config.platforms),
      locales(config.locales),
      redistributables(config.redistributables) {}

}  // namespace tessaron::api_client::responses

namespace tessaron_json {
namespace {

using tessaron::api_client::responses::CreateFileInput;
using tessaron::api_client::responses::ManifestInput;
using tessaron_error::debug_text::quote;

// An empty list is written as an empty array, so its key still appears in the output.
void write_texts(Writer& w, std::span<const std::string> texts) {
  w.begin_array();
  for (const std::string& text : texts) w.string(text);
  w.end_array();
}

std::string debug_texts(std::span<const std::string> texts) {
  return tessaron_error::debug_text::join(texts, '[', ']', [](const std::string& text) { return quote(text); });
}

}  // namespace

void Codec<ManifestInput>::write(Writer& w, const ManifestInput& value) {
  w.begin_object();
  w.key("label");
  w.string(value.label);
  w.key("platforms");
  write_texts(w, value.platforms);
  w.key("locales");
  write_texts(w, value.locales);
  w.key("redistributables");
  write_texts(w, value.redistributables);
  w.end_object();
}

std::string Codec<ManifestInput>::debug(const ManifestInput& value) {
  return "ManifestInput { label: " + quote(value.label) + ", platforms: " + debug_texts(value.platforms) +
         ", locales: " + debug_texts(value.locales) + ", redistributables: " + debug_texts(value.redistributables) +
         " }";
}

void Codec<CreateFileInput>::write(Writer& w, const CreateFileInput& value) {
  w.begin_object();
  w.key("id");
  // The id has its own text form, so it goes through the chunk hash serializer here and through
  // to_text in the debug form.
  tessaron::manifest::chunk_hash::serialize(value.id, w);
  // Left out when absent: the store takes a missing key, not null.
  if (value.md5_hash) {
    w.key("md5_hash");
    w.string(*value.md5_hash);
  }
  w.end_object();
}

std::string Codec<CreateFileInput>::debug(const CreateFileInput& value) {
  // Unlike the JSON form, the debug text shows an absent hash, as None.
  return "CreateFileInput { id: " + tessaron::manifest::chunk_hash::to_text(value.id) +
         ", md5_hash: " + (value.md5_hash ? "Some(" + quote(*value.md5_hash) + ")" : std::string("None")) + " }";
}

}  // namespace tessaron_json
