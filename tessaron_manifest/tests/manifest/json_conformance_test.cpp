// The shared reader conformance table, run for the manifest records.
//
// The rows come from an independent implementation of the reading rules; they
// pin messages, positions and the array form of every record here.
#if __has_include("tessaron_json/testing/conformance.hpp")
#include "tessaron_json/testing/conformance.hpp"
#define TESSARON_HAVE_CONFORMANCE 1
#endif

#include <gtest/gtest.h>

#include "tessaron/manifest/manifest.hpp"

namespace tessaron::manifest {
namespace {

#ifdef TESSARON_HAVE_CONFORMANCE

TEST(ManifestRecordsJson, ConformanceRows) {
  using tessaron_json::testing::record_reader;
  tessaron_json::testing::Conformance table;
  table.add("Chunk", record_reader<Chunk>());
  table.add("File", record_reader<File>());
  table.add("Manifest", record_reader<Manifest>());
  table.add("LaunchOption", record_reader<LaunchOption>());
  table.add("ExecutableCommand", record_reader<ExecutableCommand>());
  table.add("CompletionConditions", record_reader<CompletionConditions>());
  table.add("FileProperty", record_reader<FileProperty>());
  table.add("Storage", record_reader<Storage>());
  table.add("Root", record_reader<Root>());
  table.add("RootPath", record_reader<RootPath>());
  table.add("RegistryKey", record_reader<registry::RegistryKey>());
  EXPECT_GT(table.expect_registered_rows(), 0u);
}

#else

TEST(ManifestRecordsJson, ConformanceRows) {
  GTEST_SKIP() << "tessaron_json_testing is not linked into this test program";
}

#endif

}  // namespace
}  // namespace tessaron::manifest
