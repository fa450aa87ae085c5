/*
 * Supplies the host name and home directory used by the service. The host name comes from
 * gethostname, made valid UTF-8, with "undefined" on failure. The home directory comes from HOME,
 * or else from the user database entry for the real user ID.
 */
#include "apis/host_info.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "logging/logging.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace trovand::apis {
namespace {
const logging::Target log{"apis::fs_api"};
}  // namespace

std::string host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (::gethostname(buffer.data(), buffer.size()) != 0) {
    TRV_WARN(log, "error on getting host name {}", Error::last_os().full_text());
    return "undefined";
  }
  // strnlen bounds the length, since a truncated name need not be NUL-terminated.
  return util::utf8_lossy(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
}

namespace {

std::optional<LocalPath> home_from_user_database() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // 512 bytes is used when sysconf gives no size hint.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
  constexpr std::size_t buffer_limit = std::size_t{1} << 20;
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  for (;;) {
    rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == EINTR) continue;
    // On ERANGE the buffer doubles, e.g. 512 to 1024 to 2048, until it reaches 1 MiB. A later
    // ERANGE ends the loop and yields no home.
    if (rc == ERANGE && buffer.size() < buffer_limit) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return LocalPath(found->pw_dir);
}

}  // namespace

std::optional<LocalPath> home_directory() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (home != nullptr && home[0] != '\0') return LocalPath(home);
  return home_from_user_database();
}

}  // namespace trovand::apis
