#include "logging/rolling_file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>

namespace trovand::logging::detail {
namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr mode_t kFileMode = 0600;

[[noreturn]] void throw_os_error(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Renames `from` to `to`; a missing `from` is not an error (the window is
// not full yet).
std::error_code rename_if_present(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error == std::errc::no_such_file_or_directory) error.clear();
  return error;
}

}  // namespace

RollingFileSink::RollingFileSink(fs::path directory, std::uint64_t limit_bytes)
    : directory_(std::move(directory)), limit_bytes_(limit_bytes) {
  open_current();
}

fs::path RollingFileSink::current_path() const { return directory_ / "trovand.log"; }

fs::path RollingFileSink::archive_path(int index) const {
  return directory_ / fmt::format("trovand.{}.log", index);
}

void RollingFileSink::open_current() {
  const auto path = current_path();
  // Log lines quote what clients sent and which paths they used: only the
  // daemon's own user may read them. Archives keep the mode when renamed; a
  // file an earlier run left readable to others is closed to them as well.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode));
  if (!fd) throw_os_error(errno, fmt::format("cannot open {}", path.string()));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw_os_error(errno, fmt::format("cannot stat {}", path.string()));
  if ((status.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0) {
    throw_os_error(errno, fmt::format("cannot restrict the access to {}", path.string()));
  }
  file_ = std::move(fd);
  size_ = static_cast<std::uint64_t>(status.st_size);
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // A failed roll may have left no current file; try to start one again.
  if (!file_) open_current();
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  append(std::string_view(line.data(), line.size()));
  if (size_ > limit_bytes_) roll();
}

// One write per record in the usual case: with O_APPEND the kernel keeps it
// whole even if another process appends to the same file.
void RollingFileSink::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(file_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, fmt::format("cannot write {}", current_path().string()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
}

void RollingFileSink::roll() {
  file_.reset();
  std::exception_ptr failure;
  try {
    shift_archives();
  } catch (...) {
    failure = std::current_exception();
  }
  // Logging goes on in a new trovand.log, or in the old one when it could not
  // be archived; the failure is still reported to the writer.
  open_current();
  if (failure) std::rethrow_exception(failure);
}

void RollingFileSink::shift_archives() {
  std::error_code error;
  fs::remove(archive_path(kArchiveCount - 1), error);
  if (error) throw std::system_error(error, "cannot delete the oldest log archive");
  for (int index = kArchiveCount - 2; index >= 0; --index) {
    if (auto failure = rename_if_present(archive_path(index), archive_path(index + 1))) {
      throw std::system_error(failure, "cannot move a log archive");
    }
  }
  if (auto failure = rename_if_present(current_path(), archive_path(0))) {
    throw std::system_error(failure, "cannot archive the current log file");
  }
}

}  // namespace trovand::logging::detail
