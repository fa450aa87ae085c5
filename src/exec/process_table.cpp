#include "exec/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_set>

#include "util/fd.hpp"

namespace trovand::exec {
namespace {

using util::UniqueFd;

// Command lines and environments are read up to this size; larger ones (far
// beyond what the kernel lets a program start with by default) are cut.
constexpr std::size_t max_detail_size = 8 * 1024 * 1024;

// The whole content of a file of the process directory; none when it cannot
// be read.
std::optional<std::string> read_detail(int directory, const char* name) {
  UniqueFd file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string content;
  while (content.size() < max_detail_size) {
    const std::size_t length = content.size();
    content.resize(std::min(max_detail_size, std::max<std::size_t>(2 * length, 4096)));
    const ssize_t n =
        util::retry_on_eintr([&] { return ::read(file.get(), content.data() + length, content.size() - length); });
    if (n < 0) return std::nullopt;
    content.resize(length + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return content;
}

// The target of a link of the process directory; empty when it cannot be
// read (another user's process, a zombie).
std::string read_link(int directory, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(directory, name, target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= max_detail_size) return {};
    target.resize(target.size() * 2);
  }
}

// NUL-separated texts (a command line, an environment).
std::vector<std::string> split_at_nul(std::string_view content) {
  std::vector<std::string> parts;
  while (!content.empty()) {
    const auto end = content.find('\0');
    parts.emplace_back(content.substr(0, end));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return parts;
}

// From "pid (name) S ppid ...": the name may hold anything, parentheses
// included, so it ends at the last closing parenthesis.
bool parse_stat(std::string_view stat, ProcessEntry& entry) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  entry.name = std::string(stat.substr(open + 1, close - open - 1));
  std::string_view rest = stat.substr(close + 1);  // " S ppid ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return false;
  entry.status = state_from_letter(rest[1]);
  rest.remove_prefix(3);
  pid_t parent = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec != std::errc()) return false;
  if (parent > 0) entry.parent = parent;
  return true;
}

std::optional<pid_t> pid_of(const char* name) {
  pid_t pid = 0;
  const std::string_view text(name);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// One process, read through its directory, which stays bound to that very
// process even if the pid is reused meanwhile; none when it has ended.
std::optional<ProcessEntry> read_process(int proc, const char* directory_name, pid_t pid) {
  UniqueFd directory(::openat(proc, directory_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  const auto stat = read_detail(directory.get(), "stat");
  if (!stat || !parse_stat(*stat, entry)) return std::nullopt;
  entry.cmd = split_at_nul(read_detail(directory.get(), "cmdline").value_or(std::string()));
  entry.exe = read_link(directory.get(), "exe");
  entry.environment = split_at_nul(read_detail(directory.get(), "environ").value_or(std::string()));
  entry.cwd = read_link(directory.get(), "cwd");
  // Ended while it was read: its details may be half gone, leave it out.
  if (::faccessat(directory.get(), "stat", F_OK, 0) != 0) return std::nullopt;
  return entry;
}

}  // namespace

ProcessState state_from_letter(char letter) noexcept {
  switch (letter) {
    case 'D': return ProcessState::Idle;
    case 'R': return ProcessState::Run;
    case 'S': return ProcessState::Sleep;
    case 'T': return ProcessState::Stop;
    case 'Z': return ProcessState::Zombie;
    case 't': return ProcessState::Tracing;
    case 'X':
    case 'x': return ProcessState::Dead;
    case 'K': return ProcessState::Wakekill;
    case 'W': return ProcessState::Waking;
    case 'P': return ProcessState::Parked;
    default: return ProcessState::Unknown;
  }
}

std::string_view state_name(ProcessState state) noexcept {
  switch (state) {
    case ProcessState::Idle: return "Idle";
    case ProcessState::Run: return "Run";
    case ProcessState::Sleep: return "Sleep";
    case ProcessState::Stop: return "Stop";
    case ProcessState::Zombie: return "Zombie";
    case ProcessState::Unknown: return "Unknown";
    case ProcessState::Tracing: return "Tracing";
    case ProcessState::Dead: return "Dead";
    case ProcessState::Wakekill: return "Wakekill";
    case ProcessState::Waking: return "Waking";
    case ProcessState::Parked: return "Parked";
  }
  return "Unknown";
}

Result<ProcessTable> ProcessTable::read(const std::filesystem::path& proc_root) {
  UniqueFd proc(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return Error::last_os().context(fmt::format("Failed to read the process table {}", proc_root.native()));
  // The listing gets a descriptor of its own; `proc` stays for the lookups.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(::fcntl(proc.get(), F_DUPFD_CLOEXEC, 0)), ::closedir);
  if (!listing) return Error::last_os().context(fmt::format("Failed to read the process table {}", proc_root.native()));
  ProcessTable table;
  while (const dirent* item = ::readdir(listing.get())) {
    const auto pid = pid_of(item->d_name);
    if (!pid) continue;
    if (auto entry = read_process(proc.get(), item->d_name, *pid)) table.processes_.push_back(std::move(*entry));
  }
  return table;
}

const ProcessEntry* ProcessTable::find(pid_t pid) const noexcept {
  for (const auto& entry : processes_) {
    if (entry.pid == pid) return &entry;
  }
  return nullptr;
}

std::vector<const ProcessEntry*> ProcessTable::descendants_of(pid_t pid) const {
  std::unordered_set<pid_t> taken{pid};
  std::vector<const ProcessEntry*> descendants;
  for (bool took = true; took;) {
    took = false;
    for (const auto& entry : processes_) {
      if (taken.contains(entry.pid) || !entry.parent || !taken.contains(*entry.parent)) continue;
      descendants.push_back(&entry);
      taken.insert(entry.pid);
      took = true;
    }
  }
  return descendants;
}

}  // namespace trovand::exec
