#pragma once
// Typed calls of the daemon's four services on top of a Connection: the
// records the daemon answers with, paths in their protocol form, and the
// streams of file content, processes, watches and forwarded sockets.
//
// A file-system failure the daemon reports inside its result is thrown as
// IoError; failures of the call itself stay CallError (connection.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/connection.hpp"

namespace trovand::client {

inline constexpr std::string_view fs_service = "zelko.api.FsApi";
inline constexpr std::string_view exec_service = "zelko.api.ExecApi";
inline constexpr std::string_view watch_service = "zelko.api.WatchApi";
inline constexpr std::string_view tcp_service = "zelko.api.TCPSocketApi";

// A file-system failure: its kind ("FileNotFound", "PermissionDenied",
// "FileAlreadyExists", "FileHashMismatch", "Other") and the daemon's text.
class IoError : public std::runtime_error {
 public:
  IoError(std::string type, std::string message, std::optional<std::string> actual_hash = std::nullopt)
      : std::runtime_error(message), type_(std::move(type)), actual_hash_(std::move(actual_hash)) {}
  const std::string& type() const { return type_; }
  const std::optional<std::string>& actual_hash() const { return actual_hash_; }

 private:
  std::string type_;
  std::optional<std::string> actual_hash_;
};

// An answer that does not have the shape the daemon's records have.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An absolute path ("/a/b") in its protocol form, and back. A relative path
// throws std::invalid_argument.
json::Value path_json(std::string_view path);
std::string path_text(const json::Value& protocol_path);

enum class OpenMode { create, existing, fresh };

struct Greeting {
  std::string instance;
  std::string host_name;
  std::string os;
  bool case_sensitive = true;
};

struct FileAttributes {
  bool is_directory = false;
  bool is_special = false;
  bool is_symlink = false;
  bool is_readonly = false;
  bool is_hidden = false;
  std::uint64_t length = 0;
  std::uint64_t last_modified_ms = 0;
};

struct FileInfo {
  std::string name;
  bool is_directory = false;
  std::optional<FileAttributes> attributes;
};

struct DetectedCharset {
  std::string type;  // "Binary", "Charset" or "Unknown"
  std::string name;  // the charset, or the fallback for "Unknown"
};

// The content of a remote file, chunk by chunk.
class FileReader {
 public:
  explicit FileReader(InStream stream) : stream_(std::move(stream)) {}
  // Appends the next chunk to `out`; false at the end. Throws IoError for a
  // read failure on the daemon's side, StreamError when the stream failed.
  Awaitable<bool> next(std::string& out);

 private:
  InStream stream_;
};

// New content for a remote file. The file keeps its old content unless
// `finish` completes: a writer dropped before that cancels the write.
class FileWriter {
 public:
  FileWriter(OutStream data, InStream completion) : data_(std::move(data)), completion_(std::move(completion)) {}
  // False when the daemon stopped taking content (`finish` tells why).
  Awaitable<bool> write(std::span<const std::uint8_t> bytes);
  // Ends the content and waits for the store; the hash text of the file as
  // stored. Throws IoError.
  Awaitable<std::string> finish();

 private:
  OutStream data_;
  InStream completion_;
};

class FsApi {
 public:
  explicit FsApi(Connection& connection) : connection_(connection) {}

  Awaitable<Greeting> greeting();
  Awaitable<std::optional<std::string>> user_home();
  Awaitable<std::vector<FileInfo>> list_directory(std::string_view path, bool with_attributes);
  Awaitable<FileAttributes> attributes(std::string_view path, bool follow_symlinks = true);
  Awaitable<std::string> hash(std::string_view path);
  Awaitable<DetectedCharset> detect_charset(std::string_view path);
  Awaitable<void> copy_file(std::string_view source, std::string_view target, OpenMode mode);
  Awaitable<void> move_file(std::string_view source, std::string_view target, OpenMode mode);
  Awaitable<void> copy_directory(std::string_view source, std::string_view target);
  Awaitable<void> remove(std::string_view path, bool recursive);
  Awaitable<void> create_directories(std::string_view path);

  // Opens the file for reading (IoError when it cannot) and streams it.
  Awaitable<FileReader> read_file(std::string_view path);
  // Starts a write; `expected_hash` makes it fail unless the file's current
  // content has that hash.
  Awaitable<FileWriter> write_file(std::string_view path, std::optional<std::string> expected_hash,
                                   OpenMode mode = OpenMode::create);

 private:
  Awaitable<json::Value> call_result(std::string_view method, json::Object args);
  Connection& connection_;
};

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct ExecOptions {
  std::string program;
  std::vector<std::string> arguments;
  std::optional<std::string> working_directory;
  std::map<std::string, std::string> environment;  // set on top of the daemon's own
  std::optional<PtySize> pty;
  bool echo = true;  // of the terminal, with `pty`
};

// A started remote program and its streams.
struct RemoteProcess {
  std::int32_t pid = 0;
  OutStream stdin_stream;
  OutStream control;
  InStream stdout_stream;
  InStream stderr_stream;  // ends at once for a program in a terminal
  InStream exit_stream;

  // The exit code; nullopt when a signal ended the program.
  Awaitable<std::optional<std::int32_t>> wait_exit();
  Awaitable<bool> resize(PtySize size);
  Awaitable<bool> terminate();
  Awaitable<bool> kill();
};

struct ProcessEntry {
  std::int32_t pid = 0;
  std::optional<std::int32_t> parent;
  std::string name;
  std::vector<std::string> cmd;
  std::string exe;
  std::string status;
  std::string cwd;
};

class ExecApi {
 public:
  explicit ExecApi(Connection& connection) : connection_(connection) {}
  // IoError when the program cannot be started.
  Awaitable<RemoteProcess> exec(const ExecOptions& options);
  Awaitable<bool> kill(std::int32_t pid, std::int32_t signal);
  Awaitable<std::vector<ProcessEntry>> process_list();

 private:
  Connection& connection_;
};

struct WatchEvent {
  std::string type;  // "Dirty" or "Deleted"
  std::string path;
  bool is_directory = false;
};

class Watch {
 public:
  explicit Watch(InStream stream) : stream_(std::move(stream)) {}
  // The next event; nullopt when the daemon ended the watch.
  Awaitable<std::optional<WatchEvent>> next();

 private:
  InStream stream_;
};

Awaitable<Watch> watch(Connection& connection, std::string_view path, bool recursive);

// One forwarded TCP connection: what the peer sent, and what goes to it.
struct SocketStreams {
  InStream from_peer;
  OutStream to_peer;
};

// A connection from the daemon to its own loopback port.
Awaitable<SocketStreams> tcp_connect(Connection& connection, std::uint16_t port);

// A listener on an ephemeral loopback port of the daemon's machine.
class Listener {
 public:
  Listener(Connection& connection, std::uint16_t port, InStream connections)
      : connection_(connection), port_(port), connections_(std::move(connections)) {}
  std::uint16_t port() const { return port_; }
  // The next connection that arrived; nullopt when the listener ended.
  Awaitable<std::optional<SocketStreams>> next();

 private:
  Connection& connection_;
  std::uint16_t port_;
  InStream connections_;
};

Awaitable<Listener> tcp_accept(Connection& connection);

}  // namespace trovand::client
