// Download throughput against a real web server on loopback: this client
// next to `curl --parallel --parallel-max N`, fetching the same 1 MiB blocks
// from nginx in the same run.
//
//   build/tessaron_curl_client/tessaron_curl_client_bench [--mib 1024] [--connections 25] [--rounds 3]
//
// The program writes --mib blocks of 1 MiB into a temporary directory, starts
// nginx (Debian's nginx-light, /usr/sbin/nginx) on 127.0.0.1 with a
// configuration of its own, runs both downloaders --rounds times each
// (alternating), prints the best time of each, their ratio and the CPU time
// of the client's worker thread, stops nginx by its PID and removes the
// directory. Exit status 1 when a download is incomplete.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessaron_curl_client/downloader/client.hpp"

// Handed to `posix_spawnp` so that child processes run with this program's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessaron_curl_client::downloader::DownloadRequest;
using tessaron_curl_client::downloader::DownloadResult;
using tessaron_curl_client::downloader::client::Client;
using tessaron_curl_client::downloader::config::ClientConfig;

// `mib` is also the number of blocks, as each block is 1 MiB. `pipeline` goes to the client only;
// the curl command line gets no counterpart.
struct Options {
  std::size_t mib = 1024;
  std::size_t connections = 25;
  int rounds = 3;
  std::size_t pipeline = 5;
};

// Exits with 2, which keeps setup and tool failures apart from the 1 that `main` returns for an
// incomplete download.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "download_bench: %s\n", message.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so this check comes before the name is looked at: a lone unknown
    // option is reported as missing its value.
    if (i + 1 >= argc) die("missing value after " + arg);
    const std::size_t value = std::stoul(argv[++i]);
    if (arg == "--mib") o.mib = value;
    else if (arg == "--connections") o.connections = value;
    else if (arg == "--rounds") o.rounds = static_cast<int>(value);
    else if (arg == "--pipeline") o.pipeline = value;
    else die("unknown option " + arg);
  }
  if (o.mib == 0 || o.connections == 0 || o.rounds <= 0) die("sizes must be positive");
  return o;
}

class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the six X characters in place, so the pattern has to be a writable
    // string, and `path_` is set from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "tessaron-download-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal through `ec` instead of throwing,
    // which would end the program if it left a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_blocks(const fs::path& dir, std::size_t count) {
  fs::create_directories(dir);
  // 1048576 / 8 = 131072 words, rewritten for each block.
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  // The state must not be zero, or the shifts and xors would keep it at zero. It carries on from
  // block to block, so the files differ, while every run writes the same data.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < count; ++i) {
    for (auto& word : block) {  // xorshift64*: incompressible, fast
      state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
      word = state * 0x2545F4914F6CDD1Dull;
    }
    std::ofstream out(dir / ("block-" + std::to_string(i)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    if (!out) die("cannot write block " + std::to_string(i));
  }
}

// Binding with port 0 lets the kernel choose a free port, and `getsockname` reads the choice back.
// The socket is then closed so that nginx can listen there itself.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("cannot find a free port");
  }
  ::close(s);
  return ntohs(addr.sin_port);
}

// Starts `argv[0]`, looked up in PATH unless it holds a slash, and returns without waiting. The
// caller has to reap the process by the returned PID. Standard output goes to `out_path`, while
// standard error stays shared with this program so that error messages remain visible.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the call. The const_cast is there
  // because the spawn interface takes non-const pointers, and the list must end with a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawnp` returns the error number itself, so the message is made from `rc` and not from
  // errno.
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

bool port_open(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A successful connect shows that something is listening. It is the readiness test the `Nginx`
  // constructor polls.
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// nginx in the foreground under a configuration of its own; stopped by its
// PID when this object goes.
class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& root, int port) {
    const fs::path conf = dir / "nginx.conf";
    std::ofstream out(conf);
    // When started as root, nginx would otherwise switch its workers to an unprivileged user, who
    // cannot enter the directory because `mkdtemp` makes it accessible to its owner only. `daemon
    // off` keeps the spawned process as the master, so `pid_` stays the right one to signal and
    // wait for. The temp paths all lie in `dir`, so nothing has to be writable outside it.
    out << (::getuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 2;\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "error.log").string() << " warn;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
        << "  client_body_temp_path " << (dir / "body").string() << ";\n"
        << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
        << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
        << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
        << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string() << ";\n  }\n}\n";
    // Flushes the configuration to disk before nginx reads it.
    out.close();
    pid_ = spawn({"/usr/sbin/nginx", "-p", dir.string(), "-e", (dir / "error.log").string(), "-c", conf.string()});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!port_open(port)) {
      int status = 0;
      // Looks without blocking for an early exit, such as after a rejected configuration, so that
      // this fails at once instead of at the 10-second deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) die("nginx ended at start; see its error log");
      if (Clock::now() > deadline) die("nginx did not start listening");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the process and makes sure the master has ended before the directory with its
    // files is removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The clock covers the calling thread alone, so this has to be called on the thread being
// measured. It counts from that thread's start.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct ClientRun {
  double seconds = 0;
  double worker_cpu_seconds = 0;
  std::size_t bytes = 0;
  std::size_t ok = 0;
};

// Downloads all URLs through a new client and measures from the enqueueing to the last result. The
// callback collects the results in `Shared` on the worker thread while this thread waits on the
// condition variable. Failed downloads count in `done` but not in `ok`, so they still end the wait
// and the caller can tell that some are missing.
ClientRun run_client(const std::vector<std::string>& urls, std::size_t connections, std::size_t pipeline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0, ok = 0, bytes = 0;
    double cpu = 0;
  };
  // Shared with the callback, which keeps the state alive for as long as the client holds the
  // callback.
  auto shared = std::make_shared<Shared>();
  ClientConfig config;
  // Equal initial, minimum and maximum values fix the connection count, so that it matches the
  // `--parallel-max` given to curl.
  config.initial_host_connections = config.min_host_connections = config.max_host_connections = connections;
  config.pipeline_length = pipeline;
  config.connect_timeout = std::chrono::seconds(5);
  config.timeout = std::chrono::seconds(120);
  config.read_timeout = std::chrono::seconds(10);
  // The reader's low-speed limit too: judging it must cost the fast line nothing.
  config.low_speed_limit = tessaron_curl_client::downloader::config::LowSpeedLimit{30'720, std::chrono::seconds(5)};
  auto client = Client<std::size_t>::new_with_cache(
      [shared](DownloadResult<std::size_t> r) {
        // Runs on the worker thread: its CPU clock is the worker's.
        const double cpu = thread_cpu_seconds();
        std::lock_guard lock(shared->mu);
        ++shared->done;
        if (r.is_response() && r.response().response_code == 200) {
          ++shared->ok;
          shared->bytes += r.response().data.size();
        }
        // Overwritten by each result: the clock is cumulative, so the last reading covers the
        // worker's whole run up to that result.
        shared->cpu = cpu;
        shared->cv.notify_all();
      },
      config, nullptr);
  std::vector<DownloadRequest<std::size_t>> requests;
  for (std::size_t i = 0; i < urls.size(); ++i) requests.push_back({urls[i], i});
  // Taken after the client and the request list exist, so building them is not part of the time.
  const auto start = Clock::now();
  client.enqueue_batch(std::move(requests));
  {
    std::unique_lock lock(shared->mu);
    // The predicate is checked under the lock before each wait, so results that arrive before this
    // thread starts waiting are not missed.
    if (!shared->cv.wait_for(lock, std::chrono::minutes(10), [&] { return shared->done == urls.size(); })) {
      die("the client did not finish within 10 minutes");
    }
  }
  ClientRun run;
  // Read before `stop`, which keeps the shutdown out of the measured time.
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  client.stop();
  client.wait_for_exit(std::chrono::seconds(30));
  run.worker_cpu_seconds = shared->cpu;
  run.bytes = shared->bytes;
  run.ok = shared->ok;
  return run;
}

struct CurlRun {
  double seconds = 0;
  double cpu_seconds = 0;
};

// The time includes starting the curl process and reading its configuration, since both happen
// after the clock is read. The CPU time is that of the whole process, user and system together,
// whereas the client's figure covers just its worker thread.
CurlRun run_curl(const fs::path& config_file, std::size_t connections) {
  const auto start = Clock::now();
  // `--fail` turns HTTP errors into a non-zero exit status, which the check at the end of this
  // function relies on.
  const pid_t pid = spawn({"curl", "--parallel", "--parallel-max", std::to_string(connections), "--silent", "--no-progress-meter",
                           "--show-error", "--fail", "--config", config_file.string()});
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  CurlRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // The exit status is meaningful only after a normal exit, so a curl killed by a signal is caught
  // by the first half of the test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Declared before `nginx` and so destroyed after it: the server has stopped by the time its
  // files are removed.
  TempDir dir;
  const fs::path root = dir.path() / "www";
  std::printf("writing %zu blocks of 1 MiB...\n", options.mib);
  write_blocks(root, options.mib);
  const int port = free_port();
  Nginx nginx(dir.path(), root, port);

  std::vector<std::string> urls;
  const fs::path curl_config = dir.path() / "curl.conf";
  {
    // The enclosing block closes this stream, so the list is complete on disk before curl reads
    // it. Each `url` line is paired with an `output` line that discards the data, since the
    // client's blocks are not saved either.
    std::ofstream out(curl_config);
    for (std::size_t i = 0; i < options.mib; ++i) {
      urls.push_back("http://127.0.0.1:" + std::to_string(port) + "/block-" + std::to_string(i));
      out << "url = \"" << urls.back() << "\"\noutput = \"/dev/null\"\n";
    }
  }

  ClientRun best_client;
  CurlRun best_curl;
  // Larger than any real time, so the first round always replaces both. The two best values are
  // kept separately and may come from different rounds.
  best_client.seconds = best_curl.seconds = 1e300;
  for (int round = 0; round < options.rounds; ++round) {
    const ClientRun c = run_client(urls, options.connections, options.pipeline);
    // Both must match: with 1024 blocks, 1024 responses with status 200 and 1024 << 20 =
    // 1073741824 bytes. A short block would otherwise pass as a fast download.
    if (c.ok != urls.size() || c.bytes != options.mib << 20) {
      std::fprintf(stderr, "incomplete download: %zu of %zu blocks, %zu bytes\n", c.ok, urls.size(), c.bytes);
      // Returning, unlike `die`, runs the destructors that stop nginx and remove the directory.
      return 1;
    }
    const CurlRun k = run_curl(curl_config, options.connections);
    std::printf("round %d: client %.3f s (worker cpu %.3f s), curl %.3f s (cpu %.3f s)\n", round + 1, c.seconds,
                c.worker_cpu_seconds, k.seconds, k.cpu_seconds);
    if (c.seconds < best_client.seconds) best_client = c;
    if (k.seconds < best_curl.seconds) best_curl = k;
  }
  const double mib = static_cast<double>(options.mib);
  std::printf("\n%zu MiB in 1 MiB blocks, %zu connections, best of %d:\n", options.mib, options.connections,
              options.rounds);
  std::printf("  tessaron client  %.3f s  %.0f MiB/s  worker thread cpu %.3f s\n", best_client.seconds,
              mib / best_client.seconds, best_client.worker_cpu_seconds);
  std::printf("  curl --parallel  %.3f s  %.0f MiB/s  process cpu %.3f s\n", best_curl.seconds,
              mib / best_curl.seconds, best_curl.cpu_seconds);
  // Below 1 the client was faster: 0.95 s against 1.00 s prints 0.950. The goal is only printed,
  // and missing it leaves the exit status at 0.
  std::printf("  ratio client/curl %.3f (goal <= 1.10)\n", best_client.seconds / best_curl.seconds);
  return 0;
}
