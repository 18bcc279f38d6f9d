/*
 * Starts a real nginx over a temporary folder and fetches from it with curl, both while the Nginx
 * object lives and after its scope has ended.
 */
#include "tessaron_testing/nginx.hpp"

#include <gtest/gtest.h>

#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_testing {
namespace {

TEST(NginxTest, ServesTheDirectoryOnLoopbackUntilItGoes) {
  TempDir dir;
  std::filesystem::create_directories(dir / "root" / "apps");
  write_file(dir / "root" / "apps" / "block", "chunk bytes");
  std::string endpoint;
  {
    Nginx nginx(dir / "nginx", dir / "root");
    endpoint = nginx.endpoint();
    EXPECT_EQ(endpoint, "http://127.0.0.1:" + std::to_string(nginx.port()));
    EXPECT_EQ(output_of({"curl", "--silent", "--fail", endpoint + "/apps/block?signature=ignored"}), "chunk bytes");
    EXPECT_EQ(run({"curl", "--silent", "--fail", endpoint + "/apps/missing"}).exit_code, 22);  // 404
  }
  // The served folder still exists here because dir outlives the inner scope, so a failed fetch
  // points to the server being gone, not the file.
  EXPECT_NE(run({"curl", "--silent", "--max-time", "5", endpoint + "/apps/block"}).exit_code, 0);  // stopped
}

}  // namespace
}  // namespace tessaron_testing
