// The two steps of an install around its transfer, on the real file system:
//   BM_AllocateDisk  `disk::prepare` of every file of a build into an empty
//                    "downloading" directory (directories made as met, every
//                    file created and set to its length)
//   BM_MoveFiles     `move_files` of those allocated files into an empty
//                    "content" directory, progress and step observer as the
//                    driver gives them, then the flush of every directory;
//                    with the second argument 1, the journal marks as the
//                    driver makes them too (a batch of files committed
//                    before their renames, all of them after); with 2, also
//                    what the driver makes durable around the move: the
//                    "downloaded" checkpoint flushed and the content witness
//                    written before it, the witness removed after it
//   BM_ContentInTheWay  `check_content_in_the_way` of an update whose
//                    installed and target builds are that build, over a
//                    "content" that holds it; with the second argument 1,
//                    its folder "assets" (most of the files) is kept
//                    elsewhere behind a link, which every path below it
//                    passes through
// The build is laid out like the generated test builds: a few files at the
// top, most of them in a handful of large asset directories. Each measured
// run starts from the same state; making that state is not measured.
// CI runs 300 files; the full figure is the 2 GiB test build's file count:
//   TESSARON_STEPS_BENCH_FILES=8790 tessaron_engine_bench
//       --benchmark_filter='BM_AllocateDisk|BM_MoveFiles|BM_ContentInTheWay'
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/content_witness.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/finalize.hpp"
#include "tessaron/patch/plan.hpp"
#include "tessaron/patch/update.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_parcel/relative_path.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace steps_bench {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron::manifest::File;
using tessaron::patch::app_sender::AppSender;

constexpr int kDefaultFiles = 300;

int file_count() {
  const char* text = std::getenv("TESSARON_STEPS_BENCH_FILES");
  if (text == nullptr || *text == '\0') return kDefaultFiles;
  const long n = std::strtol(text, nullptr, 10);
  return n > 0 && n <= 1'000'000 ? static_cast<int>(n) : kDefaultFiles;
}

// Paths as the generated builds have them: half textures, a fifth each of
// sounds and scripts, a tenth strings in three languages, plus a few files
// at the top.
std::map<std::string, File> layout_of(int files) {
  std::map<std::string, File> out;
  for (const char* top : {"bin/game.exe", "bin/license.txt", "config/default.ini", "docs/readme.txt"}) {
    out.emplace(top, File{});
  }
  static const char* const kLanguages[] = {"en", "de", "fr"};
  char name[96];
  for (int i = static_cast<int>(out.size()); i < files; ++i) {
    switch (i % 10) {
      case 0: case 1: case 2: case 3: case 4:
        std::snprintf(name, sizeof name, "assets/textures/tex_%05d.dds", i);
        break;
      case 5: case 6:
        std::snprintf(name, sizeof name, "assets/sounds/snd_%05d.ogg", i);
        break;
      case 7: case 8:
        std::snprintf(name, sizeof name, "assets/scripts/scr_%05d.lua", i);
        break;
      default:
        std::snprintf(name, sizeof name, "locale/%s/strings_%05d.txt", kLanguages[(i / 10 + 2) % 3], i);
        break;
    }
    File f;
    f.size = 1 + static_cast<std::uint64_t>(i) * 7919 % (96 << 10);
    out.emplace(name, std::move(f));
  }
  return out;
}

// An install directory in a temporary folder, removed at the end.
struct StepsInstall {
  tessaron_testing::TempDir tmp{"tessaron-steps-bench"};
  AbsolutePath downloading = tessaron::patch::disk::get_downloading_dir(AbsolutePath::with_path(tmp.path()));
  AbsolutePath content = tessaron::patch::disk::get_content_dir(AbsolutePath::with_path(tmp.path()));

  // Back to an install directory holding nothing.
  void empty() const {
    fs::remove_all(downloading.path());
    fs::remove_all(content.path());
  }
};

void drain(tessaron::message::MessageReceiver& rx) {
  while (rx.try_recv()) {
  }
}

void BM_AllocateDisk(benchmark::State& state) {
  const auto files = layout_of(static_cast<int>(state.range(0)));
  StepsInstall install;
  auto [tx, rx] = tessaron::message::channel();
  AppSender sender(tx, "1", "2");
  for (auto _ : state) {
    state.PauseTiming();
    install.empty();
    drain(rx);
    state.ResumeTiming();
    tessaron::patch::disk::prepare(install.content, install.downloading, files, &sender,
                                   tessaron::interrupt::Interrupt());
  }
  state.counters["files"] = static_cast<double>(files.size());
}

void BM_MoveFiles(benchmark::State& state) {
  const auto files = layout_of(static_cast<int>(state.range(0)));
  std::vector<tessaron::patch::plan::MoveRecord> records;
  for (const auto& entry : files) {
    records.push_back({tessaron_parcel::relative_path::make_shared_path(entry.first)});
  }
  const bool marked = state.range(1) != 0;
  const bool durable = state.range(1) == 2;
  StepsInstall install;
  auto [tx, rx] = tessaron::message::channel();
  AppSender sender(tx, "1", "2");
  std::uint64_t observed = 0;
  const tessaron::patch::patcher::StepObserver observer = [&](std::string_view) { ++observed; };
  std::vector<std::string> paths;
  for (const auto& entry : files) paths.push_back(entry.first);
  tessaron_journal::journal::Journal journal(AbsolutePath::with_path(install.tmp.path()));
  tessaron::patch::patcher::MoveMarks marks;
  if (marked) {
    marks.mark = [&](const std::vector<std::string>& batch) { journal.commit_files(batch); };
    marks.installed_lists = [](const std::string&) { return false; };
  }
  for (auto _ : state) {
    state.PauseTiming();
    install.empty();
    tessaron::patch::disk::prepare(install.content, install.downloading, files, nullptr,
                                   tessaron::interrupt::Interrupt());
    journal.start_plan(std::nullopt, paths, {"planned_patch"});
    drain(rx);
    tessaron::patch::patcher::FinalizingProgress progress(sender, records.size(), 0);
    tessaron::patch::patcher::ReplacedFiles replaced;
    state.ResumeTiming();
    const auto install_dir = AbsolutePath::with_path(install.tmp.path());
    if (durable) {
      journal.log_checkpoint("downloaded");
      journal.wal_checkpoint();
      tessaron::patch::content_witness::make_sure_present(install_dir, {"1", "2", "3", {"4"}},
                                                          tessaron_fs::system_file_system());
    }
    tessaron::patch::patcher::move_files(records, install.downloading, install.content, {}, progress,
                                         tessaron_fs::system_file_system(), observer, replaced, marks);
    if (marked) journal.commit_files();
    if (durable) tessaron::patch::content_witness::remove(install_dir, tessaron_fs::system_file_system());
  }
  if (observed != records.size() * state.iterations()) state.SkipWithError("a move was not observed");
  state.counters["files"] = static_cast<double>(files.size());
}

void BM_ContentInTheWay(benchmark::State& state) {
  tessaron::manifest::Manifest build;
  build.files = layout_of(static_cast<int>(state.range(0)));
  StepsInstall install;
  install.empty();
  tessaron::patch::disk::prepare(std::nullopt, install.content, build.files, nullptr, tessaron::interrupt::Interrupt());
  if (state.range(1) == 1) {
    const fs::path elsewhere = install.tmp.path().parent_path() / (install.tmp.path().filename().native() + "-assets");
    fs::rename(install.content.path() / "assets", elsewhere);
    fs::create_directory_symlink(elsewhere, install.content.path() / "assets");
  }
  for (auto _ : state) {
    tessaron::patch::patcher::check_content_in_the_way(&build, build, install.content);
  }
  if (state.range(1) == 1) {
    fs::remove_all(fs::read_symlink(install.content.path() / "assets"));
  }
  state.counters["files"] = static_cast<double>(build.files.size());
}

// Few iterations: each one touches every file of the build several times.
BENCHMARK(BM_AllocateDisk)->Arg(file_count())->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MoveFiles)
    ->Args({file_count(), 0})
    ->Args({file_count(), 1})
    ->Args({file_count(), 2})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ContentInTheWay)
    ->Args({file_count(), 0})
    ->Args({file_count(), 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace steps_bench
