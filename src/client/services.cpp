/*
 * Wraps the daemon's file, process, watch and forwarded-socket services as typed coroutines over a
 * Connection. Each method builds a JSON argument object, sends one call and unpacks the answer
 * with the local helpers, which throw ProtocolError when a key is missing or has the wrong type.
 * Answers shaped as an RpcResult go through rpc_value, which turns a "failure" into IoError.
 * Streams whose identifiers travel in the arguments are created before the call; the returned
 * reader, writer, process, watch or listener consumes them once the call has answered.
 */
#include "client/services.hpp"

#include <fmt/format.h>

namespace trovand::client {
namespace {

// Returns a reference into `object`, so the object must outlive the result; a missing key throws
// ProtocolError quoting the whole object.
const json::Value& field(const json::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  if (!value) throw ProtocolError(fmt::format("the daemon's answer has no `{}`: {}", key, json::to_string(object)));
  return *value;
}

// An absent key, a non-boolean value and false all read as false, so the daemon may omit a flag
// that is not set.
bool flag(const json::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  return value && value->is_bool() && value->as_bool();
}

std::string text_field(const json::Value& object, std::string_view key) {
  const auto& value = field(object, key);
  if (!value.is_string()) throw ProtocolError(fmt::format("`{}` is not a string: {}", key, json::to_string(object)));
  return value.as_string();
}

// Only an unsigned JSON number passes; a negative or fractional value throws ProtocolError.
std::uint64_t uint_field(const json::Value& object, std::string_view key) {
  const auto& value = field(object, key);
  if (!value.is_uint()) throw ProtocolError(fmt::format("`{}` is not a number: {}", key, json::to_string(object)));
  return value.as_uint();
}

// Accepts a number held either as unsigned or as signed, so a positive value parsed as unsigned is
// still an integer here.
std::int64_t int_value(const json::Value& value) {
  if (value.is_uint()) return static_cast<std::int64_t>(value.as_uint());
  if (value.is_int()) return value.as_int();
  throw ProtocolError("not an integer: " + json::to_string(value));
}

// A string that does not parse as a Uid throws ProtocolError carrying the parse error's display
// text.
Uid uid_value(const json::Value& value) {
  if (!value.is_string()) throw ProtocolError("not a stream identifier: " + json::to_string(value));
  auto uid = Uid::parse(value.as_string());
  if (!uid) throw ProtocolError(uid.error().display());
  return *uid;
}

// The value of an `RpcResult`, or its failure thrown as IoError.
json::Value rpc_value(json::Value result) {
  // A "success" yields its "value" moved out of the result; a "failure" carries an error object
  // with required "type" and "message" and an optional "actualHash", kept only when it is a
  // string.
  const auto type = text_field(result, "type");
  if (type == "success") return std::move(*result.as_object().take("value"));
  if (type != "failure") throw ProtocolError("not a result: " + json::to_string(result));
  const auto& error = field(result, "error");
  std::optional<std::string> actual_hash;
  if (const auto* hash = error.find("actualHash"); hash && hash->is_string()) actual_hash = hash->as_string();
  throw IoError(text_field(error, "type"), text_field(error, "message"), std::move(actual_hash));
}

// The protocol's names differ from the enumerators: `fresh` is sent as "New".
std::string_view open_mode_name(OpenMode mode) {
  switch (mode) {
    case OpenMode::create: return "Create";
    case OpenMode::existing: return "Existing";
    case OpenMode::fresh: return "New";
  }
  // Reached only for a value outside the three enumerators, which is sent as "Create".
  return "Create";
}

FileAttributes attributes_from(const json::Value& value) {
  FileAttributes attributes;
  attributes.is_directory = flag(value, "isDirectory");
  attributes.is_special = flag(value, "isSpecial");
  attributes.is_symlink = flag(value, "isSymlink");
  attributes.is_readonly = flag(value, "isReadonly");
  attributes.is_hidden = flag(value, "isHidden");
  // Unlike the flags, "length" and "lastModified" are required; either missing throws
  // ProtocolError.
  attributes.length = uint_field(value, "length");
  attributes.last_modified_ms = uint_field(value, "lastModified");
  return attributes;
}

json::Object path_args(std::string_view path) { return json::Object{{"path", path_json(path)}}; }

json::Object two_path_args(std::string_view source, std::string_view target) {
  return json::Object{{"source", path_json(source)}, {"target", path_json(target)}};
}

}  // namespace

// Splits on '/' and drops empty names, so repeated and trailing slashes vanish: "/a//b/" gives
// components ["a","b"] and "/" gives none. The root is always the "/" type; a path not starting
// with '/' throws invalid_argument.
json::Value path_json(std::string_view path) {
  if (!path.starts_with('/')) throw std::invalid_argument(fmt::format("not an absolute path: {}", path));
  json::Array components;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto name = path.substr(0, slash);
    if (!name.empty()) components.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return json::Object{{"root", json::Object{{"type", "/"}}}, {"components", std::move(components)}};
}

// The inverse of path_json, reading only "components": ["a","b"] becomes "/a/b" and an empty list
// "/". A non-string component still adds its slash but no name.
std::string path_text(const json::Value& protocol_path) {
  const auto& components = field(protocol_path, "components");
  if (!components.is_array()) throw ProtocolError("not a path: " + json::to_string(protocol_path));
  std::string text;
  for (const auto& name : components.as_array()) {
    text += '/';
    if (name.is_string()) text += name.as_string();
  }
  return text.empty() ? "/" : text;
}

// ---- files ----

Awaitable<json::Value> FsApi::call_result(std::string_view method, json::Object args) {
  // For methods whose answer is an RpcResult; its failure surfaces as IoError.
  co_return rpc_value(co_await connection_.call(fs_service, method, std::move(args)));
}

Awaitable<Greeting> FsApi::greeting() {
  // The greeting answer is a plain object, not an RpcResult, so it is read without rpc_value.
  const auto value = co_await connection_.call(fs_service, "getGreeting");
  Greeting greeting;
  greeting.instance = text_field(value, "trvId");
  greeting.host_name = text_field(value, "hostName");
  greeting.os = text_field(value, "os");
  greeting.case_sensitive = flag(value, "caseSensitivity");
  co_return greeting;
}

Awaitable<std::optional<std::string>> FsApi::user_home() {
  const auto value = co_await connection_.call(fs_service, "userHome");
  // A null answer means the daemon reported no home directory.
  if (value.is_null()) co_return std::nullopt;
  co_return path_text(value);
}

Awaitable<std::vector<FileInfo>> FsApi::list_directory(std::string_view path, bool with_attributes) {
  auto args = path_args(path);
  args.push_back("withAttrs", with_attributes);
  const auto value = co_await call_result("listDirectory", std::move(args));
  if (!value.is_array()) throw ProtocolError("a listing is not an array: " + json::to_string(value));
  std::vector<FileInfo> entries;
  entries.reserve(value.as_array().size());
  for (const auto& item : value.as_array()) {
    FileInfo info;
    info.name = text_field(item, "name");
    info.is_directory = flag(item, "isDirectory");
    // Attributes are parsed only when the daemon included them, i.e. when they were asked for;
    // otherwise the entry keeps its default.
    if (const auto* attributes = item.find("attributes")) info.attributes = attributes_from(*attributes);
    entries.push_back(std::move(info));
  }
  co_return entries;
}

Awaitable<FileAttributes> FsApi::attributes(std::string_view path, bool follow_symlinks) {
  auto args = path_args(path);
  args.push_back("followSymlinks", follow_symlinks);
  co_return attributes_from(co_await call_result("fileAttributes", std::move(args)));
}

Awaitable<std::string> FsApi::hash(std::string_view path) {
  const auto value = co_await call_result("fileHash", path_args(path));
  if (!value.is_string()) throw ProtocolError("a hash is not a string: " + json::to_string(value));
  co_return value.as_string();
}

Awaitable<DetectedCharset> FsApi::detect_charset(std::string_view path) {
  const auto value = co_await call_result("detectCharset", path_args(path));
  DetectedCharset charset;
  charset.type = text_field(value, "type");
  // Only "Charset" and "Unknown" carry a name (for "Unknown" the fallback charset's); any other
  // type leaves `name` empty.
  if (charset.type == "Charset") charset.name = text_field(value, "name");
  if (charset.type == "Unknown") charset.name = text_field(value, "fallbackCharset");
  co_return charset;
}

Awaitable<void> FsApi::copy_file(std::string_view source, std::string_view target, OpenMode mode) {
  auto args = two_path_args(source, target);
  args.push_back("openMode", open_mode_name(mode));
  co_await call_result("copyFile", std::move(args));
}

Awaitable<void> FsApi::move_file(std::string_view source, std::string_view target, OpenMode mode) {
  auto args = two_path_args(source, target);
  args.push_back("openMode", open_mode_name(mode));
  co_await call_result("moveFile", std::move(args));
}

Awaitable<void> FsApi::copy_directory(std::string_view source, std::string_view target) {
  co_await call_result("copyDirectory", two_path_args(source, target));
}

Awaitable<void> FsApi::remove(std::string_view path, bool recursive) {
  auto args = path_args(path);
  args.push_back("recursive", recursive);
  co_await call_result("delete", std::move(args));
}

Awaitable<void> FsApi::create_directories(std::string_view path) {
  co_await call_result("createDirectoryAll", path_args(path));
}

Awaitable<FileReader> FsApi::read_file(std::string_view path) {
  // Bulk credit keeps the daemon's reader from waiting; the call's answer only confirms the read
  // started, while the content arrives on the stream.
  auto stream = connection_.in_stream({}, bulk_credit);
  auto args = path_args(path);
  args.push_back("byteStream", stream.id_value());
  co_await call_result("readFile", std::move(args));
  co_return FileReader(std::move(stream));
}

Awaitable<bool> FileReader::next(std::string& out) {
  auto element = co_await stream_.next();
  if (!element) co_return false;
  // Each element is itself an RpcResult, so a failure in the middle of the read throws IoError; a
  // success holds one base64 chunk.
  append_chunk(rpc_value(std::move(*element)), out);
  co_return true;
}

Awaitable<FileWriter> FsApi::write_file(std::string_view path, std::optional<std::string> expected_hash,
                                        OpenMode mode) {
  // The data stream carries the bytes and the completion stream brings one outcome at the end; the
  // call's own answer is not unpacked here.
  auto data = connection_.out_stream();
  auto completion = connection_.in_stream();
  auto args = path_args(path);
  args.push_back("byteStream", data.id_value());
  // A null expectedHash is sent when the caller has none.
  args.push_back("expectedHash", expected_hash ? json::Value(*expected_hash) : json::Value());
  args.push_back("openMode", open_mode_name(mode));
  args.push_back("completion", completion.id_value());
  co_await connection_.call(fs_service, "writeFile", std::move(args));
  co_return FileWriter(std::move(data), std::move(completion));
}

Awaitable<bool> FileWriter::write(std::span<const std::uint8_t> bytes) { co_return co_await data_.send_bytes(bytes); }

Awaitable<std::string> FileWriter::finish() {
  // The data stream must end before the outcome can come, since the daemon reports only after
  // consuming the whole; the outcome is an RpcResult holding the new hash, or its failure as
  // IoError.
  co_await data_.finish();
  auto element = co_await completion_.next();
  if (!element) throw StreamError("the write ended without an outcome");
  const auto hash = rpc_value(std::move(*element));
  if (!hash.is_string()) throw ProtocolError("a hash is not a string: " + json::to_string(hash));
  co_return hash.as_string();
}

// ---- processes ----

Awaitable<RemoteProcess> ExecApi::exec(const ExecOptions& options) {
  // Stdin and control are streams the client produces; stdout and stderr get bulk credit. The exit
  // stream's identifier comes back in the result, so it is created only after the call.
  RemoteProcess process;
  process.stdin_stream = connection_.out_stream();
  process.control = connection_.out_stream();
  process.stdout_stream = connection_.in_stream({}, bulk_credit);
  process.stderr_stream = connection_.in_stream({}, bulk_credit);
  json::Array arguments(options.arguments.begin(), options.arguments.end());
  // An empty environment map means "Inherit"; any entries are sent as a "Merge" with the inherited
  // environment.
  json::Value environment = json::Object{{"type", "Inherit"}};
  if (!options.environment.empty()) {
    json::Object values;
    for (const auto& [name, value] : options.environment) values.push_back(name, value);
    environment = json::Object{{"type", "Merge"}, {"value", std::move(values)}};
  }
  // Without a pty the value stays null; `echo` is sent only inside the pty object.
  json::Value pty;
  if (options.pty) {
    pty = json::Object{{"rows", options.pty->rows}, {"cols", options.pty->cols}, {"echo", options.echo}};
  }
  json::Object args{{"executablePath", options.program},
                    {"arguments", std::move(arguments)},
                    {"workingDirectoryPath", options.working_directory ? json::Value(*options.working_directory)
                                                                       : json::Value()},
                    {"environment", std::move(environment)},
                    {"stdin", process.stdin_stream.id_value()},
                    {"control", process.control.id_value()},
                    {"stdout", process.stdout_stream.id_value()},
                    {"stderr", process.stderr_stream.id_value()},
                    {"pty", std::move(pty)}};
  const auto spawned = rpc_value(co_await connection_.call(exec_service, "exec", std::move(args)));
  // The pid is narrowed to 32 bits without a range check.
  process.pid = static_cast<std::int32_t>(int_value(field(spawned, "pid")));
  process.exit_stream = connection_.in_stream(uid_value(field(spawned, "exitCode")));
  co_return process;
}

Awaitable<std::optional<std::int32_t>> RemoteProcess::wait_exit() {
  auto element = co_await exit_stream.next();
  // The exit stream is expected to yield one element; its ending without one throws StreamError.
  if (!element) throw StreamError("the program's exit status did not come");
  const auto& code = field(*element, "exitCode");
  // A null exit code yields nullopt, a number is narrowed to 32 bits.
  if (code.is_null()) co_return std::nullopt;
  co_return static_cast<std::int32_t>(int_value(code));
}

Awaitable<bool> RemoteProcess::resize(PtySize size) {
  // Control messages travel as JSON text on the control stream and wait for credit; false means
  // the daemon stopped consuming control.
  co_return co_await control.send(
      json::to_string(json::Object{{"type", "Resize"}, {"rows", size.rows}, {"cols", size.cols}}));
}

Awaitable<bool> RemoteProcess::terminate() { co_return co_await control.send(R"({"type":"Terminate"})"); }
Awaitable<bool> RemoteProcess::kill() { co_return co_await control.send(R"({"type":"Kill"})"); }

Awaitable<bool> ExecApi::kill(std::int32_t pid, std::int32_t signal) {
  const auto value = co_await connection_.call(exec_service, "kill", json::Object{{"pid", pid}, {"signal", signal}});
  // Any answer other than boolean true reads as false.
  co_return value.is_bool() && value.as_bool();
}

Awaitable<std::vector<ProcessEntry>> ExecApi::process_list() {
  const auto value = co_await connection_.call(exec_service, "getProcessList");
  if (!value.is_array()) throw ProtocolError("a process list is not an array: " + json::to_string(value));
  std::vector<ProcessEntry> entries;
  for (const auto& item : value.as_array()) {
    ProcessEntry entry;
    entry.pid = static_cast<std::int32_t>(int_value(field(item, "pid")));
    // A null parent leaves `entry.parent` at its default.
    if (const auto& parent = field(item, "parent"); !parent.is_null()) {
      entry.parent = static_cast<std::int32_t>(int_value(parent));
    }
    entry.name = text_field(item, "name");
    // Non-string command arguments are skipped.
    for (const auto& arg : field(item, "cmd").as_array()) {
      if (arg.is_string()) entry.cmd.push_back(arg.as_string());
    }
    entry.exe = text_field(item, "exe");
    // The status is an object; only its "type" name is kept.
    entry.status = text_field(field(item, "status"), "type");
    entry.cwd = text_field(item, "cwd");
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

// ---- watches ----

Awaitable<Watch> watch(Connection& connection, std::string_view path, bool recursive) {
  // Events arrive on the stream with default credit; the call's answer is not read.
  auto stream = connection.in_stream();
  auto args = path_args(path);
  args.push_back("stream", stream.id_value());
  co_await connection.call(watch_service, recursive ? "watchRecursively" : "watch", std::move(args));
  co_return Watch(std::move(stream));
}

Awaitable<std::optional<WatchEvent>> Watch::next() {
  auto element = co_await stream_.next();
  if (!element) co_return std::nullopt;
  WatchEvent event;
  event.type = text_field(*element, "type");
  // Event paths come in protocol form and are turned back into text.
  event.path = path_text(field(*element, "path"));
  event.is_directory = flag(*element, "isDirectory");
  co_return event;
}

// ---- forwarded sockets ----

Awaitable<SocketStreams> tcp_connect(Connection& connection, std::uint16_t port) {
  // The stream sent as "input" is to_peer and the one sent as "output" is from_peer.
  SocketStreams streams{connection.in_stream({}, bulk_credit), connection.out_stream()};
  co_await connection.call(tcp_service, "connect",
                           json::Object{{"port", port},
                                        {"input", streams.to_peer.id_value()},
                                        {"output", streams.from_peer.id_value()}});
  co_return streams;
}

Awaitable<Listener> tcp_accept(Connection& connection) {
  auto connections = connection.in_stream();
  // The answer is the port the daemon listens on, narrowed to 16 bits.
  const auto port = co_await connection.call(tcp_service, "accept", json::Object{{"connections", connections.id_value()}});
  co_return Listener(connection, static_cast<std::uint16_t>(int_value(port)), std::move(connections));
}

Awaitable<std::optional<SocketStreams>> Listener::next() {
  auto element = co_await connections_.next();
  if (!element) co_return std::nullopt;
  // Each element names two streams the daemon created: "receiver" is taken as an in stream with
  // bulk credit, "sender" as an out stream.
  co_return SocketStreams{connection_.in_stream(uid_value(field(*element, "receiver")), {}, bulk_credit),
                          connection_.out_stream(uid_value(field(*element, "sender")))};
}

}  // namespace trovand::client
