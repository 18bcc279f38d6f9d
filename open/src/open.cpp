/*
 * Both public calls end in one helper, which builds a single command and reuses it for each
 * opener, changing only the program name. The first successful spawn ends the search, so a later
 * failure to wait reaches the caller instead of starting another opener.
 */
#include "open/open.hpp"

#include <optional>

#include "tessaron_error/failure.hpp"

namespace tessaron_open {
namespace {

// Starts the first opener that can be started (`search_path` none: the
// launcher's default, the process's PATH).
ExitStatus open_searching(std::string_view target, const Options& options,
                          const std::vector<std::string>& extra_args,
                          std::optional<std::string> search_path) {
  launcher::Command command;
  command.working_dir = options.working_dir();
  command.search = true;
  command.search_path = std::move(search_path);
  command.argv.reserve(extra_args.size() + 2);
  // Placeholder for the program name, which the loop overwrites on each pass; target "t" with
  // extra "--a" gives {"", "t", "--a"} here.
  command.argv.emplace_back();
  command.argv.emplace_back(target);
  command.argv.insert(command.argv.end(), extra_args.begin(), extra_args.end());

  std::optional<tessaron_error::Error> last_error;
  for (const char* opener : kOpeners) {
    command.argv[0] = opener;
    std::optional<launcher::Child> child;
    try {
      child.emplace(launcher::spawn(command));
    } catch (const tessaron_error::Error& e) {
      last_error = e;  // try the next opener
      continue;
    }
    if (!options.wait()) {
      child->detach();
      return ExitStatus(0);
    }
    return child->wait();
  }
  // Each pass either returns or stores an error, and kOpeners is not empty, so last_error holds a
  // value here.
  throw *last_error;
}

}  // namespace

ExitStatus open(std::string_view target) { return open_searching(target, Options(), {}, std::nullopt); }

ExitStatus open_with(std::string_view target, const Options& options,
                     const std::vector<std::string>& extra_args, std::string_view search_path) {
  return open_searching(target, options, extra_args, std::string(search_path));
}

}  // namespace tessaron_open
