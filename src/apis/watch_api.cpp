#include "apis/watch_api.hpp"

#include <sys/stat.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"

namespace trovand::apis {
namespace {

const logging::Target log{"apis::watch_api"};

// ---- ignored names ---------------------------------------------------------------

// The length of the UTF-8 character at `at` (at < text.size()); a byte that
// does not start a complete sequence counts as one character.
std::size_t character_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 1;
  }
  return length;
}

// Whether ".json.log.gz" matches at `at` (at <= name.size()), each dot
// standing for any one character but a line feed.
bool suffix_matches(std::string_view name, std::size_t at) {
  for (std::string_view word : std::array<std::string_view, 3>{"json", "log", "gz"}) {
    if (at >= name.size() || name[at] == '\n') return false;
    at += character_length(name, at);
    if (name.substr(at, word.size()) != word) return false;
    at += word.size();
  }
  return true;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- events ----------------------------------------------------------------------

// Links followed: a link to a directory is reported as a directory.
bool is_directory_now(const LocalPath& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

// Blocking: looks at the path. A path the protocol cannot carry (a name
// that is not UTF-8) is reported as a change of the nearest directory above
// it that it can carry: the client learns where to look again instead of
// learning nothing.
ProtocolEvent to_protocol_event(const watch::WatchEvent& event) {
  if (auto path = to_protocol_path(event.path)) {
    if (event.kind == watch::WatchEvent::Kind::Deleted) return ProtocolEvent{ProtocolEvent::Deleted{std::move(*path)}};
    return ProtocolEvent{ProtocolEvent::Dirty{std::move(*path), is_directory_now(event.path)}};
  }
  for (auto parent = parent_path(event.path); parent; parent = parent_path(*parent)) {
    if (auto path = to_protocol_path(*parent)) {
      TRV_DEBUG(log, "{} has no protocol form; reporting its directory {} as changed", display(event.path),
                display(*parent));
      return ProtocolEvent{ProtocolEvent::Dirty{std::move(*path), is_directory_now(*parent)}};
    }
  }
  // Watched paths come from protocol paths, so some ancestor always converts.
  return ProtocolEvent{ProtocolEvent::Dirty{ProtocolPath{Root::unix_root(), {}}, true}};
}

// Sends the subscription's events to the client until the client's side of
// the stream goes away or the subscription ends. Holds at most one event:
// the next one is taken from the subscription (which merges and bounds what
// waits) only once the previous one is in the stream's channel.
util::Awaitable<void> forward_events(util::BlockingPool& blocking, watch::Subscription subscription,
                                     EventSender stream, LocalPath path) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string shown = display(path);
  for (;;) {
    auto next = co_await (subscription.next() || stream.closed());
    if (next.index() == 1) {
      TRV_TRACE(log, "[WatchApi#watch {}] stream is closed by the client, cancelling subscription", shown);
      co_return;
    }
    auto event = std::get<0>(std::move(next));
    if (!event) {
      TRV_TRACE(log, "Subscription is exhausted, probably Watcher is terminated");
      co_return;
    }
    if (is_ignored_name(file_name(event->path))) continue;
    auto converted = co_await util::run_blocking(blocking, [event = std::move(*event)] { return to_protocol_event(event); });
    TRV_TRACE(log, "[WatchApi#watch {}] Send {} to client", shown, debug_form(converted));
    if (!co_await stream.send(std::move(converted))) {
      TRV_TRACE(log, "[WatchApi#watch {}] Failed to send event because stream is closed, cancelling subscription",
                shown);
      co_return;
    }
  }
}

}  // namespace

std::string debug_form(const ProtocolEvent& event) {
  if (const auto* dirty = std::get_if<ProtocolEvent::Dirty>(&event.value)) {
    return fmt::format("Dirty {{ path: {}, is_directory: {} }}", debug_form(dirty->path), dirty->is_directory);
  }
  return fmt::format("Deleted {{ path: {} }}", debug_form(std::get<ProtocolEvent::Deleted>(event.value).path));
}

bool is_ignored_name(std::string_view name) {
  if (name == "zelko.json.log") return true;
  constexpr std::string_view stem = "zelko";
  for (auto found = name.find(stem); found != std::string_view::npos; found = name.find(stem, found + 1)) {
    // One or more digits; the dot after them may itself be a digit.
    for (std::size_t at = found + stem.size(); at < name.size() && is_ascii_digit(name[at]);) {
      ++at;
      if (suffix_matches(name, at)) return true;
    }
  }
  return false;
}

WatchApi::WatchApi(std::shared_ptr<watch::Watcher> watcher, util::BlockingPool& blocking)
    : watcher_(std::move(watcher)), blocking_(blocking) {}

Awaitable<Result<json::Value>> WatchApi::watch(rpc::CallContext call, ProtocolPath path, EventSender stream) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "WatchApi#watch {}", display(local));
  co_return co_await subscribe(std::move(call), std::move(local), watch::WatchMode::Flat, std::move(stream));
}

Awaitable<Result<json::Value>> WatchApi::watch_recursively(rpc::CallContext call, ProtocolPath path,
                                                          EventSender stream) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "WatchApi#watch_recursively {}", display(local));
  co_return co_await subscribe(std::move(call), std::move(local), watch::WatchMode::Recursive, std::move(stream));
}

Awaitable<Result<json::Value>> WatchApi::subscribe(rpc::CallContext call, LocalPath path, watch::WatchMode mode,
                                                   EventSender stream) {
  // Setting a watch up walks the file system: a recursive one adds a kernel
  // watch per directory.
  auto subscription =
      co_await util::run_blocking(blocking_, [watcher = watcher_, path, mode] { return watcher->watch(path, mode); });
  if (!subscription) co_return std::move(subscription).error();
  call.spawn(forward_events(blocking_, std::move(*subscription), std::move(stream), std::move(path)));
  co_return json::Value();
}

}  // namespace trovand::apis
