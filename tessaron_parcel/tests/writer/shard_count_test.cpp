// The shard count comes from the processor count of the affinity mask. To
// show a machine of any size, this test program answers sched_getaffinity
// itself while a FakeAffinity is alive (and passes the call on otherwise).
#include <dlfcn.h>
#include <sched.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "writer/shard_manager.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_parcel/writer/parcel_writer.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "thread_utils/available_parallelism.hpp"
#include "writer/writer_test_support.hpp"

namespace {

// Zero means no fake is active, so the hook below passes calls on. It is atomic so that a thread
// calling the hook can read it without a data race.
std::atomic<int> fake_cpu_count{0};

}  // namespace

// C linkage and the libc signature let this definition in the executable take the place of the
// library's for dynamically linked callers.
extern "C" int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) noexcept {
  const int fake = fake_cpu_count.load();
  if (fake == 0) {
    using Real = int (*)(pid_t, size_t, cpu_set_t*);
    // RTLD_NEXT finds the definition after this one in search order; calling the function by name
    // here would recurse. The static keeps the lookup to one.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sched_getaffinity"));
    return real(pid, size, set);
  }
  // The caller's buffer may hold old bits, so it is cleared before CPUs 0 to fake - 1 are set.
  CPU_ZERO_S(size, set);
  for (int cpu = 0; cpu < fake; ++cpu) CPU_SET_S(cpu, size, set);
  return 0;
}

namespace tessaron_parcel::writer::shard_manager {
namespace {

// Must not be nested: the destructor resets the count to 0, not to an earlier fake.
class FakeAffinity {
 public:
  explicit FakeAffinity(int cpus) { fake_cpu_count = cpus; }
  ~FakeAffinity() { fake_cpu_count = 0; }
};

TEST(ShardCountTest, ClampsTheProcessorsOfTheAffinityMaskToTwoToSixteen) {
  const Config defaults;
  struct Case {
    int processors;
    std::size_t shards;
  };
  for (const Case c : {Case{1, 2}, Case{2, 2}, Case{8, 8}, Case{16, 16}, Case{17, 16}, Case{32, 16}}) {
    FakeAffinity affinity(c.processors);
    // Proves the fake took effect; otherwise the next check would depend on the host's processors.
    ASSERT_EQ(thread_utils::available_parallelism(), static_cast<std::size_t>(c.processors));
    EXPECT_EQ(get_num_shards_to_spawn(defaults.min_shards, defaults.max_shards), c.shards)
        << c.processors << " processors";
  }
}

TEST(ShardCountTest, MinimumWinsOverMaximumAndNoneBecomesOne) {
  struct Case {
    std::size_t processors;
    std::uint64_t min, max;
    std::size_t shards;
  };
  // With 8 processors, min 4 and max 2 the result is 4; with both bounds 0 it is 1.
  for (const Case c : {Case{8, 4, 2, 4}, Case{1, 0, 0, 1}, Case{8, 0, 0, 1}, Case{3, 1, 1, 1}}) {
    EXPECT_EQ(clamp_num_shards(c.processors, c.min, c.max), c.shards)
        << c.processors << " processors, min " << c.min << ", max " << c.max;
  }
}

TEST(ShardCountTest, TheWriterStartsThatManyShards) {
  auto& logs = tessaron_logging::testing::LogCapture::instance();
  tessaron_testing::TempDir dir;
  for (const auto& [processors, shards] : {std::pair{1, 2}, std::pair{32, 16}}) {
    // Drops the previous round's messages, so front() below sees this writer's first one.
    logs.clear();
    {
      // Declared before the writer, so the fake count lasts until the writer is destroyed.
      FakeAffinity affinity(processors);
      auto state = std::make_shared<testing::ReporterState>();
      ParcelWriter writer(Config{}, std::make_unique<testing::RecordingReporter>(state),
                          absolute_path::AbsolutePath::with_path(dir.path()), nullptr);
      writer.stop();
      writer.join();
    }
    EXPECT_EQ(logs.messages(tessaron_logging::Level::Debug, "tessaron_parcel::writer::shard_manager").front(),
              "Spawning " + std::to_string(shards) + " parcel-writer shards.");
  }
}

}  // namespace
}  // namespace tessaron_parcel::writer::shard_manager
