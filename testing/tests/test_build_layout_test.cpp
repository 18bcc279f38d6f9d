/*
 * Checks how ids and hashes turn into request paths and output files, and how chunk hashes and
 * download signatures are computed. The path helpers are compared with literal strings, while the
 * hash and signature helpers are compared with b2sum and Python, so an error in the library's own
 * hashing cannot hide. The id check is tested at its length limits and for the text it puts into
 * its errors.
 */
#include "tessaron_testing/test_build_layout.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/tools.hpp"

namespace tessaron_testing {
namespace {

using ::testing::HasSubstr;

// The paths the engine asks for: a chunk at ENDPOINT/apps/APP/blocks/HASH, a
// manifest at ENDPOINT/apps/APP/builds/BUILD/manifests/ID/metadata/MANIFEST,
// and the store's build, live build and signature calls.
TEST(TestBuildLayoutTest, UrlPathsAndFilesMatchTheRequests) {
  const std::string hash = "00112233445566778899AABBCCDDEEFF";
  EXPECT_EQ(block_url_path("11", hash), "/apps/11/blocks/" + hash);
  EXPECT_EQ(manifest_url_path("11", "33", "44"), "/apps/11/builds/33/manifests/44/metadata/MANIFEST");
  EXPECT_EQ(build_url_path("11", "22", "33"), "/applications/11/branches/22/builds/33");
  EXPECT_EQ(live_build_url_path("11", "22"), "/applications/11/branches/22/builds/live");
  EXPECT_EQ(signatures_url_path("11"), "/applications/11/download-signatures");

  // The directory need not exist, since only the returned paths are compared. Each file is the URL
  // path below "content" or "store", except that the signatures file also ends in the build id,
  // which its URL does not carry.
  const std::filesystem::path out = "/srv/out";
  EXPECT_EQ(block_file(out, "11", hash), "/srv/out/content/apps/11/blocks/" + hash);
  EXPECT_EQ(manifest_file(out, "11", "33", "44"), "/srv/out/content/apps/11/builds/33/manifests/44/metadata/MANIFEST");
  EXPECT_EQ(build_file(out, "11", "22", "33"), "/srv/out/store/applications/11/branches/22/builds/33");
  EXPECT_EQ(live_build_file(out, "11", "22"), "/srv/out/store/applications/11/branches/22/builds/live");
  EXPECT_EQ(signatures_file(out, "11", "33"), "/srv/out/store/applications/11/download-signatures/33");
}

TEST(TestBuildLayoutTest, IdsMustBeSafePathComponents) {
  // The last entry has 64 characters, the longest id accepted; the list of bad ids holds one with
  // 65.
  const std::vector<std::string> good_ids = {"1", "100000000000000001", "a.b-c_D", std::string(64, '7')};
  for (const std::string& good : good_ids) {
    EXPECT_NO_THROW(check_id("id", good)) << good;
  }
  // `shown` is how the id must appear in the error, which differs from `id` where bytes are
  // escaped.
  struct Bad {
    std::string id;
    std::string shown;
  };
  // The id with a NUL byte is built with an explicit length, because a string made from the
  // literal alone would end at the NUL. The last entry is one character of two UTF-8 bytes, and
  // each byte is escaped on its own.
  const std::vector<Bad> bad_ids = {{"", ""},       {".", "."},     {"..", ".."},     {"a/b", "a/b"},
                                    {"a b", "a b"}, {"a?b", "a?b"}, {"%41", "%41"},   {"a\\b", "a\\b"},
                                    {std::string(65, '7'), std::string(65, '7')},
                                    {std::string("a\0b", 3), "a\\x00b"}, {"\xC3\xA9", "\\xC3\\xA9"}};
  for (const Bad& bad : bad_ids) {
    try {
      check_id("manifest id", bad.id);
      ADD_FAILURE() << bad.shown << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("manifest id \"" + bad.shown + "\" is not")) << bad.shown;
    }
  }
}

TEST(TestBuildLayoutTest, ChunkHashIsUpperCaseB2sum128) {
  TempDir dir;
  // Includes empty input, which still has a hash, and 100000 bytes, far more than one 128-byte
  // BLAKE2b block.
  for (const std::string& bytes : {std::string(), std::string("abc"), std::string(100000, '\x5a')}) {
    write_file(dir / "chunk", bytes);
    std::string expected = b2sum_128(dir / "chunk");
    // b2sum prints lower case. The cast to unsigned char is needed because std::toupper is
    // undefined for negative values.
    for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(chunk_hash_text(bytes), expected) << bytes.size() << " bytes";
  }
}

// Python's hashlib is the reference a scripted store uses to check them.
TEST(TestBuildLayoutTest, SignaturesAreKeyedBlake2bInBase64) {
  // The signed message is application, branch, manifest and expiry, joined by newlines with none
  // at the end. The secret is the BLAKE2b key and the digest has 16 bytes, so the base64 text has
  // 24 characters.
  const std::string python = R"PY(
import base64, hashlib, sys
key, app, branch, manifest, expires = sys.argv[1:]
message = '\n'.join([app, branch, manifest, expires]).encode()
print(base64.b64encode(hashlib.blake2b(message, key=key.encode(), digest_size=16).digest()).decode())
)PY";
  struct Case {
    std::string secret;
    std::int32_t expires;
  };
  // 64 bytes is the longest key BLAKE2b takes. The negative expiry checks that the sign gets into
  // the signed text.
  for (const Case& c : {Case{"k", 0}, Case{"tessaron-test-build-secret", 2'000'000'000}, Case{std::string(64, 's'), -7}}) {
    const std::string expected =
        output_of({kDebianPython3, "-c", python, c.secret, "1", "2", "3", std::to_string(c.expires)});
    // Python's print ends its output with a newline, so one is added to our side before comparing.
    EXPECT_EQ(download_signature(c.secret, "1", "2", "3", c.expires) + "\n", expected) << c.secret;
  }
  // Only the manifest id differs, so equal results would mean that it is not part of the signed
  // message.
  EXPECT_NE(download_signature("k", "1", "2", "3", 0), download_signature("k", "1", "2", "4", 0));
  EXPECT_THROW(download_signature("", "1", "2", "3", 0), std::invalid_argument);
  EXPECT_THROW(download_signature(std::string(65, 's'), "1", "2", "3", 0), std::invalid_argument);
}

}  // namespace
}  // namespace tessaron_testing
