#include "tessaron/patch/update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaron/api_client/patch_calls.hpp"
#include "tessaron/manifest/iterate_manifest_files.hpp"
#include "tessaron/manifest/patch_utils.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/checked_join.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/plan_record.hpp"
#include "tessaron/patch/prior_patch.hpp"
#include "tessaron/patch/progress.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron/patch/update_manifest.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::patch::patcher");

namespace tessaron::patch::patcher {
namespace {

using absolute_path::AbsolutePath;
using manifest::Manifest;
using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_error::TessaronError;

using Files = std::map<std::string, manifest::File>;

// Every directory the paths of `files` need: each proper prefix of a path
// that ends before a "/". The views point into the keys of `files`.
std::unordered_set<std::string_view> directories_of(const Files& files) {
  std::unordered_set<std::string_view> directories;
  std::string_view previous;
  for (const auto& entry : files) {
    const std::string_view path = entry.first;
    // The directories a path shares with the one before it (the keys are
    // sorted, so neighbours share the most) are in the set already.
    const std::size_t common =
        static_cast<std::size_t>(std::mismatch(path.begin(), path.end(), previous.begin(), previous.end()).first -
                                 path.begin());
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (slash >= common) directories.insert(path.substr(0, slash));
    }
    previous = path;
  }
  return directories;
}

// A path of `files` below the directory `directory`, for the failure text.
std::string_view first_inside(const Files& files, std::string_view directory) {
  const std::string prefix = std::string(directory) + "/";
  const auto found = files.lower_bound(prefix);
  return found != files.end() && found->first.starts_with(prefix) ? std::string_view(found->first) : directory;
}

// A build that cannot be laid out on disk is a bad manifest: the host hears
// which file of it, not an unknown error.
[[noreturn]] void conflict(std::string_view path, std::string message) {
  Error cause(IoFailure(IoFailure::Kind::InvalidData, std::move(message)));
  tessaron_error::raise(
      TessaronError::ManifestReadFailed(tessaron_error::debug_text::lossy_utf8(path), std::move(cause)));
}

constexpr std::string_view kStatOp = "tessaron::patch::patcher:95";

// What lstat found at a path of "content".
enum class Found { Nothing, Directory, LinkToDirectory, LinkToOther, Other };

// What is at `path` itself (a symbolic link is not followed; one to a
// directory is told apart with a stat). A path below a file (ENOTDIR) holds
// nothing. `what`, when given, gets a few words on an entry that is
// LinkToOther or Other.
Found found_at(const AbsolutePath& path, std::string* what = nullptr) {
  struct stat st {};
  if (::lstat(path.path().c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return Found::Nothing;
    tessaron_error::throw_io_with_path(error, kStatOp, path.path());
  }
  if (S_ISDIR(st.st_mode)) return Found::Directory;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(path.path().c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return Found::LinkToDirectory;
    if (what != nullptr) *what = "a symbolic link that does not lead to a directory";
    return Found::LinkToOther;
  }
  if (what != nullptr) *what = S_ISREG(st.st_mode) ? "a file" : "a special file";
  return Found::Other;
}

// Whether `path` is `base` or lies below it, component by component (both
// absolute and normal; a trailing separator is no component).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto at = path.begin();
  const auto skip_empty = [&] {
    while (at != path.end() && at->empty()) ++at;
  };
  for (const std::filesystem::path& component : base) {
    if (component.empty()) continue;
    skip_empty();
    if (at == path.end() || *at != component) return false;
    ++at;
  }
  return true;
}

// Where the symbolic links met in "content" lead, measured against the
// install directory that holds "content". A link into the install directory
// outside "content" (where "downloading", "MANIFEST", the record and the
// journal are), to the install directory itself or to a folder that holds it
// would have the patch write the build's files over the engine's own, or
// remove them with "downloading", or reach into another game's folder: such
// a link is in the way. The install directory and "content" are resolved
// once, when the first link is met, so that a tree without links costs
// nothing more.
class LinkDestinations {
 public:
  explicit LinkDestinations(const AbsolutePath& content_dir) : content_dir_(content_dir) {}

  // Where the link at `link` leads and why that is in the way ("\"/g/Game\",
  // the install directory itself"), or nothing when it leads elsewhere (or
  // cannot be resolved: nothing is written through a link that loops).
  // `is_content`: `link` is "content" itself, which may lead anywhere but
  // into the install directory or above it.
  std::optional<std::string> in_the_way(const AbsolutePath& link, bool is_content = false) {
    namespace stdfs = std::filesystem;
    namespace text = tessaron_error::debug_text;
    std::error_code ec;
    const stdfs::path target = stdfs::read_symlink(link.path(), ec);
    if (ec) tessaron_error::throw_io_with_path(ec.value(), kStatOp, link.path());
    // A link that leads to nothing yet still decides where a file made
    // through it would go.
    const stdfs::path leads_to =
        stdfs::weakly_canonical(target.is_absolute() ? target : link.path().parent_path() / target, ec);
    if (ec) return std::nullopt;
    resolve();
    const std::string shown = text::quote(text::lossy_utf8(leads_to.native()));
    for (const stdfs::path& install : installs_) {
      if (is_within(leads_to, install) && is_within(install, leads_to)) return shown + ", the install directory itself";
      if (is_within(install, leads_to)) return shown + ", a folder that holds the install directory";
    }
    for (const stdfs::path& install : installs_) {
      if (!is_within(leads_to, install)) continue;
      if (is_content) return shown + ", inside the install directory";
      if (!is_within(leads_to, content_)) return shown + ", inside the install directory, outside \"content\"";
    }
    return std::nullopt;
  }

 private:
  void resolve() {
    if (!installs_.empty()) return;
    std::error_code ec;
    const std::filesystem::path install = content_dir_.path().parent_path().lexically_normal();
    // The install directory as the engine names it, and as the system
    // resolves it (it may itself be a link to a folder on another drive).
    installs_.push_back(install);
    const std::filesystem::path real = std::filesystem::weakly_canonical(install, ec);
    if (!ec && real != install) installs_.push_back(real);
    content_ = std::filesystem::weakly_canonical(content_dir_.path(), ec);
    if (ec) content_ = content_dir_.path().lexically_normal();
  }

  const AbsolutePath& content_dir_;
  std::vector<std::filesystem::path> installs_;
  std::filesystem::path content_;
};

// Which entries in the way of a patch its driver clears (see the header).
class Clearable {
 public:
  Clearable(const Manifest* installed, const Manifest& target,
            const std::function<std::set<std::string>()>& left_by_prior)
      : installed_(installed),
        target_(target),
        user_data_(manifest::get_user_data_patterns(target)),
        left_by_prior_(left_by_prior) {}

  // Whether nothing is cleared at all (no patch runs).
  bool none() const noexcept { return installed_ == nullptr; }

  bool user_data(std::string_view path) const { return user_data_.is_match(path); }

  bool contains(const std::string& path) {
    if (installed_ == nullptr || target_.files.contains(path) || user_data_.is_match(path)) return false;
    if (installed_->files.contains(path)) return true;
    if (!left_) left_ = left_by_prior_ ? left_by_prior_() : std::set<std::string>{};
    return left_->contains(path);
  }

 private:
  const Manifest* installed_;
  const Manifest& target_;
  const util::GlobPatterns user_data_;
  const std::function<std::set<std::string>()>& left_by_prior_;
  std::optional<std::set<std::string>> left_;
};

// The first entry below the directory `directory` (at `relative` under
// "content"; walked without following links) that is not a directory and may
// not be cleared, as a path below "content"; none when every entry may be.
// A directory that cannot be read counts as such an entry.
std::optional<std::string> first_kept_entry(const AbsolutePath& directory, const std::string& relative,
                                            Clearable& clearable) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(directory.path(), ec);
  for (const stdfs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string entry = relative + "/" + it->path().lexically_relative(directory.path()).generic_string();
    const stdfs::file_status status = it->symlink_status(ec);
    if (ec) return entry;
    if (stdfs::is_directory(status)) continue;
    if (!clearable.contains(entry)) return entry;
  }
  if (ec) return relative + " (" + ec.message() + ")";
  return std::nullopt;
}

// A directory the target needs, as found in "content".
struct DirectoryFound {
  // Nothing there, or nothing once the patch has cleared what is there: the
  // move makes it, and nothing below it is in the way.
  bool missing = false;
  // The symbolic link (a path below "content") the directory is reached
  // through, or null.
  const std::string* link = nullptr;
};

}  // namespace

std::optional<Manifest> read_local_manifest(const AbsolutePath& install_dir) {
  try {
    return Manifest::read(Manifest::path(install_dir));
  } catch (const Error& e) {
    TLOG_DEBUG("Failed to read local manifest. error={}", e.debug());
    return std::nullopt;
  }
}

void check_file_directory_conflicts(const Manifest& installed, const Manifest& target) {
  namespace text = tessaron_error::debug_text;
  const auto target_directories = directories_of(target.files);
  for (const auto& [path, file] : target.files) {
    if (target_directories.contains(path)) {
      conflict(path, fmt::format("the target build holds both the file {} and the file {}, which needs {} to be a directory",
                           text::quote(path), text::quote(first_inside(target.files, path)), text::quote(path)));
    }
  }
  if (installed.files.empty()) return;
  // An installed entry in the way of the target is obsolete, and the patch
  // driver removes it when it moves the new file in, unless it is user data,
  // which is never removed: then the patch could only stop half-way.
  const util::GlobPatterns user_data = manifest::get_user_data_patterns(target);
  if (user_data.empty()) return;
  for (const auto& [path, file] : installed.files) {
    if (target_directories.contains(path) && user_data.is_match(path)) {
      conflict(first_inside(target.files, path),
               fmt::format("the target build's file {} needs {} to be a directory, but it is a user-data file of the "
                           "installed build, which is kept",
                           text::quote(first_inside(target.files, path)), text::quote(path)));
    }
  }
  const auto installed_directories = directories_of(installed.files);
  for (const auto& [path, file] : target.files) {
    if (!installed_directories.contains(path)) continue;
    const std::string prefix = path + "/";
    for (auto it = installed.files.lower_bound(prefix); it != installed.files.end() && it->first.starts_with(prefix);
         ++it) {
      if (user_data.is_match(it->first)) {
        conflict(path, fmt::format("the target build's file {} is a directory of the installed build, which holds the "
                             "user-data file {}, which is kept",
                             text::quote(path), text::quote(it->first)));
      }
    }
  }
}

void check_content_in_the_way(const Manifest* installed, const Manifest& target, const AbsolutePath& content_dir,
                              const std::function<std::set<std::string>()>& left_by_prior) {
  namespace text = tessaron_error::debug_text;
  const Found root = found_at(content_dir);
  if (root != Found::Directory && root != Found::LinkToDirectory) return;
  Clearable clearable(installed, target, left_by_prior);
  LinkDestinations links(content_dir);
  if (root == Found::LinkToDirectory && !target.files.empty()) {
    if (const auto where = links.in_the_way(content_dir, /*is_content=*/true)) {
      const std::string& first = target.files.begin()->first;
      conflict(first, fmt::format("the target build's file {} goes through \"content\", a symbolic link that leads to "
                                  "{}; it is kept",
                                  text::quote(first), *where));
    }
  }
  // "content" itself a link: nothing below it is removed through it.
  const std::string content_name = "content";
  const DirectoryFound content{false, root == Found::LinkToDirectory ? &content_name : nullptr};

  // The target's directories, parents first (a path sorts before the paths
  // it is a prefix of).
  const auto needed = directories_of(target.files);
  std::vector<std::string> directories(needed.begin(), needed.end());
  std::sort(directories.begin(), directories.end());
  std::unordered_map<std::string_view, DirectoryFound> found;
  found.reserve(directories.size());
  const auto parent_of = [&](std::string_view path) -> const DirectoryFound& {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? content : found.at(path.substr(0, slash));
  };
  for (const std::string& directory : directories) {
    const DirectoryFound& parent = parent_of(directory);
    DirectoryFound& here = found[directory];
    here = parent;
    if (parent.missing) continue;
    std::string what;
    const AbsolutePath at = checked_join(content_dir, directory);
    switch (found_at(at, &what)) {
      case Found::Nothing: here.missing = true; break;
      case Found::Directory: break;
      case Found::LinkToDirectory:
        // Every link on the way is looked at, not only the first: a folder
        // kept elsewhere may hold a link back into the install directory.
        if (const auto where = links.in_the_way(at)) {
          conflict(first_inside(target.files, directory),
                   fmt::format("the target build's file {} goes through the symbolic link {} in \"content\", which "
                               "leads to {}; it is kept",
                               text::quote(first_inside(target.files, directory)), text::quote(directory), *where));
        }
        if (here.link == nullptr) here.link = &directory;
        break;
      case Found::LinkToOther:
      case Found::Other:
        // The move removes an obsolete file where it makes the directory,
        // but never through a link.
        if (parent.link == nullptr && clearable.contains(directory)) {
          here.missing = true;
          break;
        }
        conflict(first_inside(target.files, directory),
                 fmt::format("the target build's file {} needs {} to be a directory, but \"content\" holds {} "
                             "there, {}; it is kept",
                             text::quote(first_inside(target.files, directory)), text::quote(directory), what,
                             parent.link != nullptr
                                 ? "reached through the symbolic link " + text::quote(*parent.link)
                                 : std::string("which is not an obsolete file of the installed build")));
    }
  }

  for (const auto& [path, file] : target.files) {
    // An existing user-data file is never written, whatever it is.
    if (clearable.user_data(path)) continue;
    const DirectoryFound& parent = parent_of(path);
    if (parent.missing) continue;
    const AbsolutePath at = checked_join(content_dir, path);
    const Found here = found_at(at);
    if (here == Found::LinkToDirectory || here == Found::LinkToOther) {
      // A repair writes through a link where a file goes.
      if (const auto where = links.in_the_way(at)) {
        conflict(path, fmt::format("the target build's file {} goes where \"content\" holds a symbolic link that "
                                   "leads to {}; it is kept",
                                   text::quote(path), *where));
      }
    }
    // A link the user made to a directory (a folder kept on another drive)
    // is a folder of the user's: the move would replace the link itself by
    // the file and leave the folder without its way in. A file, a link to a
    // file or a dangling link there is no directory: the move takes its
    // place.
    if (here == Found::LinkToDirectory) {
      conflict(path, fmt::format("the target build's file {} goes where \"content\" holds a symbolic link to a "
                                 "directory; it is kept",
                                 text::quote(path)));
    }
    if (here != Found::Directory) continue;
    if (parent.link != nullptr) {
      conflict(path, fmt::format("the target build's file {} goes where \"content\" holds a directory, reached "
                                 "through the symbolic link {}; it is kept",
                                 text::quote(path), text::quote(*parent.link)));
    }
    if (const auto kept = first_kept_entry(at, path, clearable)) {
      conflict(path, fmt::format("the target build's file {} goes where \"content\" holds a directory, which holds "
                                 "{}, which is not an obsolete file of the installed build; it is kept",
                                 text::quote(path), text::quote(*kept)));
    }
    if (clearable.none()) {
      conflict(path, fmt::format("the target build's file {} goes where \"content\" holds an empty directory, and "
                                 "nothing is moved to clear it; it is kept",
                                 text::quote(path)));
    }
  }
}

void check_content_before_patch(const Manifest& installed, const Manifest& target, const AbsolutePath& install_dir) {
  // What an interrupted patch may have left is read only when something in
  // the way is not the installed build's.
  const auto left_by_prior = [&] {
    std::set<std::string> left;
    if (!tessaron_journal::journal::Journal::exists(install_dir)) return left;
    // The files the driver's settling removes first: those a stopped move
    // placed (prior_patch.hpp), never one it did not reach.
    tessaron_journal::journal::Journal journal(install_dir);
    for (std::string& path : prior_patch::files_its_move_may_have_placed(
             prior_patch::read_prior_patch(journal), disk::get_downloading_dir(install_dir),
             tessaron_fs::system_file_system())) {
      left.insert(std::move(path));
    }
    return left;
  };
  check_content_in_the_way(&installed, target, disk::get_content_dir(install_dir), left_by_prior);
}

Manifest update(application_info::ApplicationInfo record, app_sender::AppSender& app_sender,
                api_client::ApiClient& client, const AbsolutePath& install_dir,
                const std::vector<std::string>& target_manifest_ids, const std::string& platform,
                interrupt::Interrupt interrupt, const PatchDriver& driver,
                TransferLeftovers leftovers) {
  TLOG_DEBUG("Patch process started. application_info={}", tessaron_json::debug_string(record));
  Manifest local = read_local_manifest(install_dir).value_or(Manifest{});
  if (!local.should_patch) tessaron_error::raise(TessaronError::PatchingDisabled());

  Progress planning;
  planning.total = 1;
  app_sender.force_transition(planning, Stage::Planning);

  TargetManifest target = make_manifest(client, record, target_manifest_ids, platform);
  if (manifest::is_up_to_date(local, target.manifest)) {
    // "MANIFEST" describes "content" only when no patch is half done there
    // (prior_patch.hpp): one that is goes on, or is settled, by the driver.
    if (!prior_patch::patch_in_progress(install_dir)) {
      TLOG_INFO("Already updated. Exiting.");
      return local;
    }
    TLOG_INFO("The installed manifest ids are the target's, but a patch is in progress in {}; patching.",
              install_dir.debug());
  }

  check_file_directory_conflicts(local, target.manifest);
  check_content_before_patch(local, target.manifest, install_dir);
  const std::string record_text = tessaron_json::debug_string(record);
  driver.do_patch(PatchRequest{std::move(record), app_sender, install_dir, local, target.manifest,
                               Manifest::path(install_dir), std::move(target.manifests_index),
                               std::move(target.manifest_label_ids), platform, client, std::move(interrupt),
                               std::move(leftovers)});
  TLOG_DEBUG("Patch process exiting. application_info={}", record_text);
  return std::move(target.manifest);
}

EnvironmentUpdate update_for_environment(app_sender::AppSender& app_sender, api_client::ApiClient& client,
                                         std::string_view application_id, std::string_view branch_id,
                                         const AbsolutePath& install_dir, std::string_view platform,
                                         std::string_view locale, const std::optional<std::string>& build_id,
                                         interrupt::Interrupt interrupt, const PatchDriver& driver) {
  api_client::responses::Build build;
  if (build_id) {
    build = api_client::get_build(client, application_id, branch_id, *build_id);
  } else {
    auto live = api_client::get_live_build_with_environment(client, application_id, branch_id, platform, locale);
    if (!live) tessaron_error::raise(TessaronError::LiveBuildForEnvironmentNotFound());
    build = std::move(*live);
  }
  if (build.manifests.empty()) tessaron_error::raise(TessaronError::ManifestsForEnvironmentNotFound());

  application_info::ApplicationInfo record;
  record.application_id = std::string(application_id);
  record.branch_id = std::string(branch_id);
  record.name = "unknown";
  record.icon_hash = "unknown";
  record.target_build_id = build.id;
  for (const auto& metadata : build.manifests) record.target_manifest_ids.push_back(metadata.id);
  record.install_path = tessaron_error::debug_text::lossy_utf8(install_dir.path().native());

  Manifest installed = update(record, app_sender, client, install_dir, record.target_manifest_ids,
                              std::string(platform), std::move(interrupt), driver);
  return EnvironmentUpdate{std::move(record), std::move(installed)};
}

}  // namespace tessaron::patch::patcher
