/*
 * Builds the inputs the benchmarks measure on, along with small helpers around them: percentiles
 * over samples, deterministic files and trees, fresh temporary directories, and the start-up time
 * of inotifywait as a baseline. Every generator is seeded with a fixed constant, so each run
 * writes the same bytes and the same tree shapes. make_directory_tree needs its root to exist
 * already, while make_source_tree creates the root together with its subdirectories.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "util/fd.hpp"

extern char** environ;

namespace trovand::bench {

namespace fs = std::filesystem;

// Takes the samples by value, so the caller's order is kept. Index is share times count, truncated
// and clamped to the last: 10 samples at 0.5 give index 5, the upper median; at 0.99 they give
// index 9.
double percentile(std::vector<double> samples, double share) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(share * static_cast<double>(samples.size())))];
}

void make_file(const fs::path& path, std::size_t size) {
  // The fixed seed makes the file's bytes the same on every run.
  std::mt19937_64 generator(42);
  std::vector<std::uint64_t> block(kMiB / 8);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t written = 0; written < size; written += kMiB) {
    for (auto& word : block) word = generator();
    // Each pass fills a whole MiB, but the last write is cut to what remains: a 2.5 MiB file gets
    // two full blocks and then half a block.
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kMiB, size - written)));
  }
  // Stream errors stick, so a single check after the loop catches a failure in any write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& pattern, std::size_t length) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("cannot create " + path.string());
  for (std::size_t written = 0; written < length;) {
    // Each chunk starts again at the pattern's beginning, and the last one is cut to the remaining
    // length.
    const std::size_t chunk = std::min(pattern.size(), length - written);
    // A short write counts as a failure rather than being retried.
    if (::write(fd.get(), pattern.data(), chunk) != static_cast<ssize_t>(chunk)) throw std::runtime_error("write failed");
    written += chunk;
  }
}

void make_source_tree(const fs::path& root) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(4000);
  // Every file is a prefix of this one buffer of lowercase letters. The buffer and the file
  // lengths draw from the same generator, so the tree depends on this order of draws.
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>('a' + random() % 26);
  for (int d = 0; d < tree_directories; ++d) {
    const fs::path dir = root / fmt::format("dir-{:03}", d);
    fs::create_directories(dir);
    for (int f = 0; f < files_per_directory; ++f) {
      // 200 plus a value from 0 to 3799 gives lengths of 200 to 3999 bytes.
      write_file(dir / fmt::format("file-{:03}.txt", f), bytes, 200 + random() % 3800);
    }
  }
}

std::vector<std::uint8_t> ascii_pattern() {
  std::vector<std::uint8_t> pattern(1 << 20);
  std::mt19937 random(11);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Position 79 and every 80th byte after it is a newline, which gives lines of 79 printable
    // characters from space to tilde.
    pattern[i] = i % 80 == 79 ? '\n' : static_cast<std::uint8_t>(' ' + random() % 95);
  }
  return pattern;
}

std::vector<std::uint8_t> random_pattern() {
  std::vector<std::uint8_t> pattern(1 << 20);
  std::mt19937 random(13);
  for (auto& byte : pattern) byte = static_cast<std::uint8_t>(random());
  return pattern;
}

fs::path make_temp_dir(const char* name) {
  std::string pattern = (fs::temp_directory_path() / fmt::format("trovand-{}-XXXXXX", name)).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp replaced the Xs inside the string's own buffer. canonical then resolves any symlink in
  // the temporary directory's path.
  return fs::canonical(pattern);
}

void make_directory_tree(const fs::path& root, std::size_t directories) {
  std::size_t made = 0;
  for (std::size_t top = 0; made < directories; ++top) {
    const fs::path parent = root / fmt::format("d{:03}", top);
    fs::create_directory(parent);
    ++made;
    // The top directory counts toward the total. For 250 directories this makes d000 and d001 with
    // s00 to s98 each, then d002 with s00 to s48.
    for (std::size_t sub = 0; sub < 99 && made < directories; ++sub, ++made) {
      fs::create_directory(parent / fmt::format("s{:02}", sub));
    }
  }
}

bool inotifywait_available() {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Splits PATH at each colon. Because the loop runs while start is at most the size, a trailing
  // colon yields an empty entry, which is tested as /inotifywait.
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    if (::access((dirs.substr(start, end - start) + "/inotifywait").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

double inotifywait_setup_ms(const fs::path& root) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  util::UniqueFd reading(pipe_ends[0]);
  util::UniqueFd writing(pipe_ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Standard error goes to the pipe, where the readiness message appears; standard output is
  // discarded.
  posix_spawn_file_actions_adddup2(&actions, writing.get(), STDERR_FILENO);
  const std::string root_text = root.string();
  std::vector<char*> args{const_cast<char*>("inotifywait"), const_cast<char*>("-r"), const_cast<char*>("-m"),
                          const_cast<char*>(root_text.c_str()), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot run inotifywait");
  // Closes the parent's write end, so that read returns 0 once the child exits instead of blocking
  // forever.
  writing.reset();
  std::string said;
  char buffer[512];
  double took = -1;
  for (ssize_t n; (n = ::read(reading.get(), buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(n));
    if (said.find("Watches established.") != std::string::npos) {
      took = ms_since(start);
      break;
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (took < 0) throw std::runtime_error("inotifywait said: " + said);
  return took;
}

}  // namespace trovand::bench
