// tessaron_testbuild: makes test trees and publishes them as test builds, for
// benchmarks, the demo and scripts. Prints a JSON summary on standard output;
// exits 0 on success, 1 on a failure, 2 on a usage error (message on
// standard error).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessaron_testing/test_build.hpp"
#include "tessaron_testing/test_build_content.hpp"

namespace {

using namespace tessaron_testing;
using Json = nlohmann::ordered_json;

// The help text that main prints: on standard output with exit status 0 when help is asked for,
// and on standard error below the message when a UsageError arrives. It is kept by hand, so an
// option added to the parsing loops of run_generate or run_publish has to be added here too.
constexpr const char* kUsage = R"(usage:
  tessaron_testbuild generate --seed N --size SIZE --out DIR [--threads N]
      Writes the first version of the tree of SEED and SIZE into DIR (made
      when missing; must be empty).
  tessaron_testbuild update --seed N --size SIZE --out DIR [--threads N]
      Writes the second version of that tree (edits, inserted bytes, added,
      removed and replaced files, changed user data, a file that becomes a
      directory) into DIR.
  tessaron_testbuild publish TREE OUT [options]
      Publishes TREE as a build into OUT: chunk blocks and manifests under
      OUT/content (a static server's root), the store's answers under
      OUT/store. Options:
        --release N        ids of release N (build 30000000000000000N-style,
                           manifest 40000000000000000N-style; default 1)
        --app ID --branch ID --build ID
        --manifest ID:LABEL[:PREFIX,...]
                           a manifest of the build (repeatable; files go to
                           the first whose prefixes match, else to the first
                           without prefixes)
        --chunk-size SIZE  default 1MiB
        --level N          zstd level, default 1
        --threads N        default: one per processor
        --user-data PATTERN  user-data pattern (repeatable; default
                           "config/user/*"); --no-user-data for none
        --expires N        signature expiry, Unix seconds (default 2000000000)
        --secret TEXT      signing key of the signatures
        --endpoint URL     content server URL in the signature answers
                           (default: the placeholder @CONTENT_ENDPOINT@)
        --not-live         do not make it the branch's live build
SIZE: a whole number with an optional unit: B, KiB, MiB, GiB, TiB (K, M, G,
T alike) or KB, MB, GB, TB (powers of 1000).
)";

// Marks a mistake in the command line. The helpers below throw it from any depth, and main turns
// it into exit status 2 with the usage text; any other std::exception gives status 1 and the
// message alone.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decimal digits only: no sign, no spaces, no overflow.
std::uint64_t parse_number(std::string_view what, std::string_view text) {
  // Without this test an empty text would skip the loop and count as 0. parse_size relies on it
  // too: for "KiB" it passes the empty part before the unit.
  if (text.empty()) throw UsageError(std::string(what) + ": a number is needed");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw UsageError(std::string(what) + ": \"" + std::string(text) + "\" is not a whole number");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The maximum is
    // 18446744073709551615: with value at 1844674407370955161, a next digit 5 gives the limit
    // 1844674407370955161 and passes, while 6 gives 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) throw UsageError(std::string(what) + ": " + std::string(text) + " is too large");
    value = value * 10 + digit;
  }
  return value;
}

// Splits the text at its first character that is not a digit, then scales the number by the unit's
// factor. "64KiB" becomes 64 and "KiB", so 65536; "64KB" gives 64000. Units must match exactly,
// including case, so "64kb", "64 KiB" and "1.5GiB" (unit ".5GiB") are all refused as unknown
// units.
std::uint64_t parse_size(std::string_view what, std::string_view text) {
  const std::size_t digits = text.find_first_not_of("0123456789");
  // A text of digits alone has no unit; the empty view then matches the first table entry, with
  // factor 1.
  const std::string_view unit = digits == std::string_view::npos ? std::string_view() : text.substr(digits);
  const std::uint64_t value = parse_number(what, text.substr(0, digits));
  static constexpr struct {
    std::string_view name;
    std::uint64_t factor;
  } kUnits[] = {
      {"", 1}, {"B", 1},
      {"K", 1ull << 10}, {"KiB", 1ull << 10}, {"KB", 1000ull},
      {"M", 1ull << 20}, {"MiB", 1ull << 20}, {"MB", 1000ull * 1000},
      {"G", 1ull << 30}, {"GiB", 1ull << 30}, {"GB", 1000ull * 1000 * 1000},
      {"T", 1ull << 40}, {"TiB", 1ull << 40}, {"TB", 1000ull * 1000 * 1000 * 1000},
  };
  for (const auto& u : kUnits) {
    if (u.name == unit) {
      // The division keeps the product within 64 bits. For TiB the quotient is 16777215, so
      // "16777215TiB" passes and "16777216TiB", which is exactly 2^64, is refused.
      if (value > UINT64_MAX / u.factor) throw UsageError(std::string(what) + ": " + std::string(text) + " is too large");
      return value * u.factor;
    }
  }
  throw UsageError(std::string(what) + ": unknown unit \"" + std::string(unit) + "\"");
}

// Walks argv: positional arguments and "--name value" options.
class Args {
 public:
  // Copies the arguments from index first onwards. Requires first <= argc; main makes sure of that
  // by refusing argc < 2 before it passes 2.
  Args(int argc, char** argv, int first) : args_(argv + first, argv + argc) {}

  bool done() const { return at_ >= args_.size(); }
  std::string next(std::string_view what) {
    // The next argument is handed out whatever it looks like, so an option's value may begin with
    // a dash, as in "--level -5". The text in what only names the missing item in the message.
    if (done()) throw UsageError(std::string(what) + " is missing");
    return args_[at_++];
  }

 private:
  std::vector<std::string> args_;
  std::size_t at_ = 0;
};

Json changes_json(const TreeChanges& c) {
  return Json{{"edited", c.edited},   {"shifted", c.shifted}, {"replaced", c.replaced},
              {"added", c.added},     {"removed", c.removed}, {"mode_changed", c.mode_changed}};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Serves both generate and update. Both derive the plan from seed and size, and update then turns
// the first version's plan into the second one's without reading a tree from disk. The two trees
// are therefore versions of each other only if both commands get the same seed and size.
int run_generate(Args& args, bool second_version) {
  std::optional<std::uint64_t> seed, size;
  std::optional<std::string> out;
  unsigned threads = 0;
  while (!args.done()) {
    const std::string option = args.next("option");
    if (option == "--seed") seed = parse_number("--seed", args.next("--seed value"));
    else if (option == "--size") size = parse_size("--size", args.next("--size value"));
    else if (option == "--out") out = args.next("--out value");
    else if (option == "--threads") threads = static_cast<unsigned>(parse_number("--threads", args.next("--threads value")));
    else throw UsageError("unknown option " + option);
  }
  // Tests whether the options were given, not their values, so "--seed 0" is a valid seed.
  if (!seed || !size || !out) throw UsageError("--seed, --size and --out are required");
  const auto start = std::chrono::steady_clock::now();
  TreePlan plan = plan_tree(*seed, *size);
  // The second plan replaces the first, so only one version is written, and the file count and
  // size in the summary describe that version.
  if (second_version) plan = plan_second_version(plan);
  write_tree(plan, *out, threads);
  Json summary{{"tree", *out}, {"seed", *seed}, {"files", plan.files.size()}, {"size", plan.size()},
               {"user_data_pattern", kUserDataPattern}, {"seconds", seconds_since(start)}};
  if (second_version) summary["changes"] = changes_json(plan.changes);
  std::cout << summary.dump(2) << '\n';
  return 0;
}

// Reads ID:LABEL[:PREFIX,...]. For "700:5:bin/,,data/" the colons are at 3 and 5, giving id "700",
// label "5" and the prefixes "bin/" and "data/". Only the first two colons separate fields; later
// ones stay part of a prefix. The index is the part's position among the --manifest options and
// picks its name: 0 gives "game", 1 gives "part-2".
ManifestPart parse_manifest_part(const std::string& text, std::size_t index) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) throw UsageError("--manifest " + text + ": expected ID:LABEL[:PREFIX,...]");
  ManifestPart part;
  part.manifest_id = text.substr(0, colon);
  const std::size_t second = text.find(':', colon + 1);
  part.label_id = text.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
  part.label_name = index == 0 ? "game" : "part-" + std::to_string(index + 1);
  if (second != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(second + 1);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view prefix = rest.substr(0, comma);
      // Empty pieces are dropped, so a doubled or trailing comma adds no prefix, and "700:5:"
      // yields a part without prefixes, just like "700:5".
      if (!prefix.empty()) part.prefixes.emplace_back(prefix);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return part;
}

// Starts from the options of release 1, lets the command line override them, publishes, and prints
// a summary of the result. TREE and OUT must come first, since they are taken before the option
// loop. For a repeated single-value option the last one wins.
int run_publish(Args& args) {
  const std::string tree = args.next("TREE");
  const std::string out = args.next("OUT");
  PublishOptions o = release_options(1);
  std::vector<ManifestPart> parts;
  // Unset means that neither user-data option was given, so the patterns from release_options
  // stay; set but empty means no patterns at all.
  std::optional<std::vector<std::string>> patterns;
  while (!args.done()) {
    const std::string option = args.next("option");
    auto value = [&] { return args.next(option + " value"); };
    if (option == "--release") {
      // Only the build id, manifests and version are taken over, so an application or branch set
      // earlier survives. A --build given before --release is overwritten; it has to come after to
      // take effect.
      const PublishOptions r = release_options(static_cast<unsigned>(parse_number(option, value())));
      o.build_id = r.build_id;
      o.manifests = r.manifests;
      o.version = r.version;
    } else if (option == "--app") o.application_id = value();
    else if (option == "--branch") o.branch_id = value();
    else if (option == "--build") o.build_id = value();
    else if (option == "--manifest") parts.push_back(parse_manifest_part(value(), parts.size()));
    else if (option == "--chunk-size") o.chunk_size = parse_size(option, value());
    else if (option == "--level") {
      const std::string level = value();
      // parse_number takes no sign, so a leading minus is removed here and put back after parsing.
      // A lone "-" leaves an empty text, which parse_number refuses.
      const bool negative = !level.empty() && level[0] == '-';
      const std::uint64_t n = parse_number(option, negative ? level.substr(1) : level);
      // This bound also keeps the casts to int below from losing digits.
      if (n > 1'000'000) throw UsageError("--level: " + level + " is out of range");
      o.zstd_level = negative ? -static_cast<int>(n) : static_cast<int>(n);
    }
    else if (option == "--threads") o.threads = static_cast<unsigned>(parse_number(option, value()));
    else if (option == "--user-data") {
      if (!patterns) patterns.emplace();
      patterns->push_back(value());
    } else if (option == "--no-user-data") patterns.emplace();
    else if (option == "--expires") {
      const std::uint64_t expires = parse_number(option, value());
      // Checked while still 64 bits wide, because the narrowing cast would otherwise change a
      // larger value silently.
      if (expires > INT32_MAX) throw UsageError("--expires: " + std::to_string(expires) + " does not fit 32 bits");
      o.expires = static_cast<std::int32_t>(expires);
    } else if (option == "--secret") o.signing_secret = value();
    else if (option == "--endpoint") o.content_endpoint = value();
    else if (option == "--not-live") o.live = false;
    else throw UsageError("unknown option " + option);
  }
  // Applied after the loop, so --manifest options win over the manifests of --release in either
  // order. They replace the whole list rather than adding to it.
  if (!parts.empty()) o.manifests = parts;
  if (patterns) o.user_data_patterns = *patterns;

  const auto start = std::chrono::steady_clock::now();
  const PublishedBuild b = publish_build(tree, out, o);
  // Made an array explicitly: a default Json is null, and would print as null instead of [] if
  // there were no manifests.
  Json manifests = Json::array();
  for (const PublishedManifest& m : b.manifests) {
    manifests.push_back(Json{{"id", m.id},
                             {"label_id", m.label_id},
                             {"files", m.files.size()},
                             {"size", m.size},
                             {"compressed_size", m.compressed_size},
                             {"chunks", m.chunks},
                             {"url_path", manifest_url_path(b.application_id, b.build_id, m.id)}});
  }
  const Json summary{
      {"application_id", b.application_id},
      {"branch_id", b.branch_id},
      {"build_id", b.build_id},
      {"content_root", b.content_root.string()},
      {"store_root", b.store_root.string()},
      {"manifests", std::move(manifests)},
      {"files", b.files},
      {"size", b.size},
      {"compressed_size", b.compressed_size},
      {"chunks", b.chunks},
      {"unique_chunks", b.unique_chunks},
      {"blocks_written", b.blocks_written},
      {"block_bytes_written", b.block_bytes_written},
      {"chunk_size", o.chunk_size},
      {"zstd_level", o.zstd_level},
      {"seconds", seconds_since(start)},
  };
  std::cout << summary.dump(2) << '\n';
  return 0;
}

}  // namespace

// Picks the command and maps the outcome to the exit status. The UsageError handler must stand
// before the std::exception one, as UsageError derives from it and would otherwise be caught
// there, ending in status 1 without the usage text.
int main(int argc, char** argv) {
  try {
    if (argc < 2) throw UsageError("a command is needed");
    const std::string_view command = argv[1];
    Args args(argc, argv, 2);
    if (command == "generate") return run_generate(args, false);
    if (command == "update") return run_generate(args, true);
    if (command == "publish") return run_publish(args);
    if (command == "--help" || command == "help") {
      std::cout << kUsage;
      return 0;
    }
    throw UsageError("unknown command " + std::string(command));
  } catch (const UsageError& e) {
    std::cerr << "tessaron_testbuild: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tessaron_testbuild: " << e.what() << "\n";
    return 1;
  }
}
