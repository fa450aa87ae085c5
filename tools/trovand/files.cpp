// Commands on remote files.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "commands.hpp"
#include "output.hpp"
#include "race.hpp"
#include "util/fs_util.hpp"

namespace trovand::cli {
namespace {

// Size of each read from standard input in put; each read becomes one writer.write.
constexpr std::size_t kUploadChunk = 64 * 1024;
// cat collects content until at least this many bytes, then writes them to stdout and advances
// progress in one step.
constexpr std::size_t kOutputBatch = 256 * 1024;

// A symlink wins over a directory, which wins over special; any other entry is '-'.
char kind_letter(const client::FileAttributes& a) {
  if (a.is_symlink) return 'l';
  if (a.is_directory) return 'd';
  if (a.is_special) return 's';
  return '-';
}

json::Value attributes_json(const client::FileAttributes& a) {
  // length and lastModified are always present; the flags appear only when true, so false and
  // absent mean the same.
  json::Object object{{"length", a.length}, {"lastModified", a.last_modified_ms}};
  const auto add_flag = [&](std::string_view key, bool value) {
    if (value) object.push_back(std::string(key), true);
  };
  add_flag("isDirectory", a.is_directory);
  add_flag("isSpecial", a.is_special);
  add_flag("isSymlink", a.is_symlink);
  add_flag("isReadonly", a.is_readonly);
  add_flag("isHidden", a.is_hidden);
  return object;
}

// The size of what standard input holds, when it is a regular file.
std::uint64_t stdin_size() {
  struct stat metadata {};
  // Pipes and terminals give 0, so only a regular file gives put a progress total.
  if (::fstat(STDIN_FILENO, &metadata) != 0 || !S_ISREG(metadata.st_mode)) return 0;
  const auto position = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  // Counts from the current offset, for input already partly read. For example, a 10000-byte file
  // read to 4000 gives 6000; a failing lseek (-1) is clamped to 0.
  return static_cast<std::uint64_t>(metadata.st_size - std::max<off_t>(position, 0));
}

// One read of standard input; 0 at its end.
std::size_t read_stdin(std::string& buffer) {
  buffer.resize(kUploadChunk);
  for (;;) {
    // Retries on EINTR and throws on any other error; a return of 0 means end of input and ends
    // put's loop.
    const auto got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer.size();
    }
    if (errno != EINTR) throw ToolError(fmt::format("reading standard input: {}", std::strerror(errno)));
  }
}

client::OpenMode mode_for(bool no_clobber) { return no_clobber ? client::OpenMode::fresh : client::OpenMode::create; }

Awaitable<int> done_with(Context& context, std::string_view what, const std::string& path) {
  // Only JSON mode prints; plain mode succeeds silently with status 0.
  if (context.json) print_json(json::Object{{"path", path}, {"done", std::string(what)}});
  co_return 0;
}

}  // namespace

Awaitable<std::string> Context::remote_path(const std::string& path) {
  if (path.starts_with('/')) co_return path;
  // The home is asked for only until it is known, then kept in the Context. If the daemon has
  // none, a relative path fails with a ToolError.
  if (!home) {
    home = co_await client::FsApi(connection()).user_home();
    if (!home) throw ToolError(fmt::format("{}: a relative path needs a home directory on the remote side", path));
  }
  // "" and "." mean the home itself; "docs" becomes home + "/docs".
  co_return path.empty() || path == "." ? *home : *home + "/" + path;
}

Awaitable<int> greet(Context& context) {
  const auto greeting = co_await client::FsApi(context.connection()).greeting();
  if (context.json) {
    print_json(json::Object{{"instance", greeting.instance}, {"hostName", greeting.host_name}, {"os", greeting.os}});
  } else {
    print_table({{"instance", greeting.instance}, {"host", greeting.host_name}, {"os", greeting.os}});
  }
  co_return 0;
}

Awaitable<int> list(Context& context, std::string path, bool long_form) {
  path = co_await context.remote_path(path);
  // Attributes are fetched only when long form or JSON will show them.
  auto entries = co_await client::FsApi(context.connection()).list_directory(path, long_form || context.json);
  // Sorted by name, comparing bytes.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  if (context.json) {
    for (const auto& entry : entries) {
      json::Object object{{"name", entry.name}};
      if (entry.is_directory) object.push_back("isDirectory", true);
      if (entry.attributes) object.push_back("attributes", attributes_json(*entry.attributes));
      print_json(object);
    }
    co_return 0;
  }
  if (!long_form) {
    std::string out;
    // One name per line, directories with a trailing slash, all written in one call.
    for (const auto& entry : entries) out += entry.name + (entry.is_directory ? "/\n" : "\n");
    write_all(STDOUT_FILENO, out);
    co_return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& entry : entries) {
    if (!entry.attributes) {
      // An entry returned without attributes still gets a row, with "?" in each column.
      rows.push_back({"?", "?", "?", entry.name});
      continue;
    }
    const auto& a = *entry.attributes;
    // A writable directory gives "drw" and a read-only symlink "lr-".
    rows.push_back({std::string(1, kind_letter(a)) + (a.is_readonly ? "r-" : "rw"), readable_size(a.length),
                    readable_time(a.last_modified_ms), entry.name + (a.is_directory ? "/" : "")});
  }
  print_table(rows, {false, true, false, false});
  co_return 0;
}

Awaitable<int> stat(Context& context, std::string path, bool follow_links) {
  path = co_await context.remote_path(path);
  const auto a = co_await client::FsApi(context.connection()).attributes(path, follow_links);
  if (context.json) {
    auto object = attributes_json(a);
    object.as_object().push_back("path", path);
    print_json(object);
    co_return 0;
  }
  // The same precedence as kind_letter: symlink, then directory, then special.
  const char* type = a.is_symlink ? "symbolic link" : a.is_directory ? "directory" : a.is_special ? "special file" : "regular file";
  print_table({{"path", path},
               {"type", type},
               {"size", fmt::format("{} ({} bytes)", readable_size(a.length), a.length)},
               {"modified", readable_time(a.last_modified_ms)},
               {"readonly", a.is_readonly ? "yes" : "no"},
               {"hidden", a.is_hidden ? "yes" : "no"}});
  co_return 0;
}

Awaitable<int> cat(Context& context, std::string path) {
  path = co_await context.remote_path(path);
  client::FsApi fs_api(context.connection());
  std::uint64_t total = 0;
  // The length is asked for only when stderr is a terminal; otherwise total stays 0.
  if (::isatty(STDERR_FILENO)) total = (co_await fs_api.attributes(path)).length;
  Progress progress(path, total);
  auto reader = co_await fs_api.read_file(path);
  std::string batch;
  // next() appends before the size is checked, so a batch can pass kOutputBatch; the margin covers
  // that overshoot.
  batch.reserve(kOutputBatch + 8192);
  const auto flush = [&] {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size());
    if (auto written = util::write_all(STDOUT_FILENO, bytes); !written) {
      throw ToolError(fmt::format("writing standard output: {}", written.error()));
    }
    progress.advance(batch.size());
    batch.clear();
  };
  // Flushes only when a batch reaches the threshold; the final partial batch is flushed after the
  // loop, even when it is empty.
  while (co_await reader.next(batch)) {
    if (batch.size() >= kOutputBatch) flush();
  }
  flush();
  co_return 0;
}

Awaitable<int> put(Context& context, std::string path, std::optional<std::string> expected_hash) {
  path = co_await context.remote_path(path);
  Progress progress(path, stdin_size());
  auto writer = co_await client::FsApi(context.connection()).write_file(path, std::move(expected_hash));
  std::string buffer;
  std::uint64_t length = 0;
  // length counts only bytes whose write was accepted, so the JSON length is what the daemon took.
  while (read_stdin(buffer) > 0) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    if (!co_await writer.write(bytes)) break;  // the daemon stopped taking content: finish says why
    length += buffer.size();
    progress.advance(buffer.size());
  }
  const auto hash = co_await writer.finish();
  if (context.json) {
    print_json(json::Object{{"path", path}, {"length", length}, {"hash", hash}});
  } else {
    print_line(hash);
  }
  co_return 0;
}

Awaitable<int> hash(Context& context, std::string path) {
  path = co_await context.remote_path(path);
  const auto hash = co_await client::FsApi(context.connection()).hash(path);
  if (context.json) {
    print_json(json::Object{{"path", path}, {"hash", hash}});
  } else {
    // Hash, two spaces, then path, the layout of common checksum tools.
    print_line(fmt::format("{}  {}", hash, path));
  }
  co_return 0;
}

// copyFile tells nothing until it is done, and the daemon writes the copy
// in place: the target's length, asked for five times a second, is how far
// it has come. Ends only when cancelled.
Awaitable<void> follow_copy(client::FsApi& fs_api, const std::string& target, Progress& progress) {
  // follow_copy never returns by itself; it ends only when the race in copy_file_showing_progress
  // cancels it.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(boost::asio::use_awaitable);
    try {
      // Errors while the target does not exist yet are ignored, and polling goes on.
      progress.reach((co_await fs_api.attributes(target)).length);
    } catch (const client::IoError&) {
      // Not made yet.
    }
  }
}

Awaitable<void> copy_file_showing_progress(client::FsApi& fs_api, const std::string& source, const std::string& target,
                                           client::OpenMode mode) {
  // Without a terminal on stderr, there is no progress display and no polling.
  if (!::isatty(STDERR_FILENO)) co_return co_await fs_api.copy_file(source, target, mode);
  std::uint64_t total = 0;
  try {
    // If the source cannot be read here, total stays 0 and the copy takes the plain path below.
    total = (co_await fs_api.attributes(source)).length;
  } catch (const client::IoError&) {
    // The copy says what is wrong with the source.
  }
  Progress progress(target, total);
  // An empty or unreadable source skips polling.
  if (total == 0) co_return co_await fs_api.copy_file(source, target, mode);
  // The copy and the polling run together, and the pair ends when copy_file does.
  co_await first_of(fs_api.copy_file(source, target, mode), follow_copy(fs_api, target, progress));
}

Awaitable<int> copy(Context& context, std::string source, std::string target, bool recursive, bool no_clobber) {
  source = co_await context.remote_path(source);
  target = co_await context.remote_path(target);
  client::FsApi fs_api(context.connection());
  if (recursive) {
    // The recursive copy takes no open mode, so no_clobber and progress apply only to single
    // files.
    co_await fs_api.copy_directory(source, target);
  } else {
    co_await copy_file_showing_progress(fs_api, source, target, mode_for(no_clobber));
  }
  co_return co_await done_with(context, "copied", target);
}

Awaitable<int> move(Context& context, std::string source, std::string target, bool no_clobber) {
  source = co_await context.remote_path(source);
  target = co_await context.remote_path(target);
  co_await client::FsApi(context.connection()).move_file(source, target, mode_for(no_clobber));
  co_return co_await done_with(context, "moved", target);
}

Awaitable<int> remove(Context& context, std::string path, bool recursive) {
  path = co_await context.remote_path(path);
  co_await client::FsApi(context.connection()).remove(path, recursive);
  co_return co_await done_with(context, "removed", path);
}

Awaitable<int> make_directory(Context& context, std::string path, bool parents) {
  path = co_await context.remote_path(path);
  client::FsApi fs_api(context.connection());
  if (!parents) {
    // Without -p, the parent must be there and the directory must not.
    const auto slash = path.find_last_of('/');
    // The parent is everything before the last slash: "/a/b" gives "/a", and "/a" gives "/". This
    // throws if the parent is missing.
    co_await fs_api.attributes(slash == 0 ? "/" : path.substr(0, slash));
    bool exists = true;
    try {
      // Not following links, so a dangling symlink counts as existing.
      co_await fs_api.attributes(path, false);
    } catch (const client::IoError& e) {
      // Only FileNotFound means absent; any other failure is passed on.
      if (e.type() != "FileNotFound") throw;
      exists = false;
    }
    if (exists) throw ToolError(fmt::format("{}: already exists", path));
  }
  // With parents, this call alone makes the whole chain, and an existing directory is not an
  // error.
  co_await fs_api.create_directories(path);
  co_return co_await done_with(context, "created", path);
}

Awaitable<int> charset(Context& context, std::string path) {
  path = co_await context.remote_path(path);
  const auto detected = co_await client::FsApi(context.connection()).detect_charset(path);
  if (context.json) {
    json::Object object{{"path", path}, {"type", detected.type}};
    if (!detected.name.empty()) {
      // The name is omitted when empty, and it is labelled fallbackCharset only for type
      // "Unknown".
      object.push_back(detected.type == "Unknown" ? "fallbackCharset" : "name", detected.name);
    }
    print_json(object);
    co_return 0;
  }
  // Any type other than Binary or Charset is printed as unknown with the name as fallback.
  std::string text = detected.type == "Binary"    ? "binary"
                     : detected.type == "Charset" ? detected.name
                                                  : fmt::format("unknown (fallback {})", detected.name);
  print_line(fmt::format("{}: {}", path, text));
  co_return 0;
}

}  // namespace trovand::cli
