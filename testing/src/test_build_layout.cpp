/*
 * Derives the names, signatures and locations of a test build. Hashes and signatures come from
 * libsodium's BLAKE2b, URL paths from joined segments, and file paths from those URL paths placed
 * below a content or a store directory of the output, so that a URL and its file cannot drift
 * apart. The path builders join segments as given; check_id is the separate test of whether an id
 * can stand as one segment.
 */
#include "tessaron_testing/test_build_layout.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace tessaron_testing {
namespace {

// 128 bits: 32 hex digits in a chunk hash, 24 base64 characters in a signature. BLAKE2b mixes the
// length into the result, so a longer digest cut to 16 bytes would not match.
constexpr std::size_t kHashBytes = 16;

// The high half of each byte comes first: 0xA7 gives "A7". The case matters, since the text
// becomes part of URLs and file names.
std::string upper_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

// Puts a slash before each part and none at the end: {"apps", "7"} gives "/apps/7". under() relies
// on that leading slash.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string path;
  for (std::string_view part : parts) {
    path += '/';
    path += part;
  }
  return path;
}

std::filesystem::path under(const std::filesystem::path& out, std::string_view root, const std::string& url_path) {
  // url_path begins with "/": drop it so that the join stays below root.
  return out / root / url_path.substr(1);
}

// sodium_init picks the fastest BLAKE2b for this processor; it is idempotent
// and thread-safe, so calling it once per process from any thread is enough.
void init_sodium() {
  // If the initialiser throws, the static stays uninitialised and the next call tries again.
  static const int once = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    return 0;
  }();
  (void)once;
}

}  // namespace

// Hashes without a key (null, length 0), so equal bytes get the same name everywhere and `b2sum -l
// 128` prints the same digits in lower case.
std::string chunk_hash_text(std::span<const std::byte> bytes) {
  init_sodium();
  std::array<unsigned char, kHashBytes> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return upper_hex(digest.data(), digest.size());
}

std::string chunk_hash_text(std::string_view bytes) {
  return chunk_hash_text(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// A keyed BLAKE2b over the four fields, one per line: "7", "1", "5" and 100 make "7\n1\n5\n100",
// with no newline at the end. The separators keep "1", "23" apart from "12", "3". Changing the
// order or the separators invalidates signatures already published.
std::string download_signature(std::string_view secret, std::string_view application_id,
                               std::string_view branch_id, std::string_view manifest_id,
                               std::int32_t expires) {
  // An empty key would give the plain hash, which needs no secret; libsodium refuses keys above
  // its maximum.
  if (secret.empty() || secret.size() > crypto_generichash_KEYBYTES_MAX) {
    throw std::invalid_argument("signing secret must be 1 to 64 bytes, not " + std::to_string(secret.size()));
  }
  init_sodium();
  std::string message;
  message.append(application_id).append("\n").append(branch_id).append("\n");
  message.append(manifest_id).append("\n").append(std::to_string(expires));
  std::array<unsigned char, kHashBytes> mac{};
  crypto_generichash(mac.data(), mac.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  // ENCODED_LEN counts the terminating NUL, 25 for 16 bytes; the resize below cuts it off. This
  // base64 alphabet has '+', '/' and '=', which need percent-encoding in a query.
  std::string text(sodium_base64_ENCODED_LEN(kHashBytes, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), mac.data(), mac.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.find('\0'));
  return text;
}

// `text` with every byte outside printable ASCII as \xNN, for messages.
std::string printable(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string shown;
  for (char c : text) {
    // char may be signed: 0xE9 would then be negative and index outside kDigits. As unsigned it
    // shows as \xE9.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      shown += c;
    } else {
      shown += "\\x";
      shown += kDigits[b >> 4];
      shown += kDigits[b & 0xF];
    }
  }
  return shown;
}

void check_id(std::string_view what, std::string_view id) {
  // With no '/' allowed, an id cannot span path segments. Dots are allowed, so "." and ".." are
  // ruled out by name: "1.2_b-3" passes, "a/b" and ".." do not.
  const bool safe_chars = id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                          std::string_view::npos;
  if (id.empty() || id.size() > 64 || !safe_chars || id == "." || id == "..") {
    throw std::invalid_argument(std::string(what) + " \"" + printable(id) +
                                "\" is not 1 to 64 characters of [A-Za-z0-9._-] (nor \".\" or \"..\")");
  }
}

std::string block_url_path(std::string_view application_id, std::string_view hash) {
  return join({"apps", application_id, "blocks", hash});
}

std::string manifest_url_path(std::string_view application_id, std::string_view build_id,
                              std::string_view manifest_id) {
  return join({"apps", application_id, "builds", build_id, "manifests", manifest_id, "metadata", "MANIFEST"});
}

std::string build_url_path(std::string_view application_id, std::string_view branch_id,
                           std::string_view build_id) {
  return join({"applications", application_id, "branches", branch_id, "builds", build_id});
}

std::string live_build_url_path(std::string_view application_id, std::string_view branch_id) {
  // "live" stands where a build id would, so this record lies in the same directory as the
  // numbered builds.
  return build_url_path(application_id, branch_id, "live");
}

std::string signatures_url_path(std::string_view application_id) {
  return join({"applications", application_id, "download-signatures"});
}

std::filesystem::path block_file(const std::filesystem::path& out, std::string_view application_id,
                                 std::string_view hash) {
  return under(out, kContentDir, block_url_path(application_id, hash));
}

std::filesystem::path manifest_file(const std::filesystem::path& out, std::string_view application_id,
                                    std::string_view build_id, std::string_view manifest_id) {
  return under(out, kContentDir, manifest_url_path(application_id, build_id, manifest_id));
}

std::filesystem::path build_file(const std::filesystem::path& out, std::string_view application_id,
                                 std::string_view branch_id, std::string_view build_id) {
  return under(out, kStoreDir, build_url_path(application_id, branch_id, build_id));
}

std::filesystem::path live_build_file(const std::filesystem::path& out, std::string_view application_id,
                                      std::string_view branch_id) {
  return under(out, kStoreDir, live_build_url_path(application_id, branch_id));
}

std::filesystem::path signatures_file(const std::filesystem::path& out, std::string_view application_id,
                                      std::string_view build_id) {
  // The URL path names only the application, as the build travels in the query; the file adds the
  // build id, giving each build its own signatures file.
  return under(out, kStoreDir, signatures_url_path(application_id) + "/" + std::string(build_id));
}

}  // namespace tessaron_testing
