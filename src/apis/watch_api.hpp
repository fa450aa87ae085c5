#pragma once
// `zelko.api.WatchApi`: subscriptions to changes of a file or directory.
//
// A call names a path and hands over a stream the client consumes; it
// answers null once the subscription is in place, and from then on a task of
// the call (filed under its route) sends each change as a `ProtocolEvent`,
// paced by the client's credit. The service is a thin layer over the daemon's
// one `watch::Watcher`: it converts paths, drops the events of the daemon's
// own log files and tells whether a changed path is a directory.
//
// A client that grants no credit costs a bounded amount: the task holds at
// most the one event it is trying to send (the stream's own channel holds
// one more); everything else waits in the watcher's subscription queue,
// which merges events per path and has a fixed capacity.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "apis/protocol_path.hpp"
#include "rpc/channels.hpp"
#include "rpc/service.hpp"
#include "util/json.hpp"
#include "util/json_codec.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "watch/watcher.hpp"

namespace trovand::apis {

using util::Awaitable;

// One change, as the client receives it.
struct ProtocolEvent {
  // The path was created or changed.
  struct Dirty {
    ProtocolPath path;
    bool is_directory = false;  // a directory (links followed) when the event was converted
    static constexpr auto json_record =
        json::record<Dirty>("struct variant ProtocolEvent::Dirty", json::field("path", &Dirty::path),
                            json::field("isDirectory", &Dirty::is_directory,
                                        json::omit_if_false | json::default_if_missing));
    friend bool operator==(const Dirty&, const Dirty&) = default;
  };
  // The path no longer exists.
  struct Deleted {
    ProtocolPath path;
    static constexpr auto json_record =
        json::record<Deleted>("struct variant ProtocolEvent::Deleted", json::field("path", &Deleted::path));
    friend bool operator==(const Deleted&, const Deleted&) = default;
  };

  std::variant<Dirty, Deleted> value;

  static constexpr auto json_union =
      json::tagged<ProtocolEvent>("internally tagged enum ProtocolEvent", "type", &ProtocolEvent::value,
                                  json::alt<Dirty>("Dirty"), json::alt<Deleted>("Deleted"));
  friend bool operator==(const ProtocolEvent&, const ProtocolEvent&) = default;
};

// The log form: "Dirty { path: ProtocolPath { ... }, is_directory: true }",
// "Deleted { path: ProtocolPath { ... } }".
std::string debug_form(const ProtocolEvent& event);

// Whether changes of a file with this last name are kept from clients: the
// daemon's own log files, "zelko.json.log" and every name in which
// "zelko\d+.json.log.gz" is found (unanchored; each dot stands for any one
// character).
bool is_ignored_name(std::string_view name);

using EventSender = rpc::Sender<ProtocolEvent>;

class WatchApi : public rpc::Service<WatchApi> {
 public:
  static constexpr std::string_view service_name = "zelko.api.WatchApi";

  // `watcher` is the daemon's one watcher; `blocking` runs the file-system
  // work (setting a watch up, looking at a changed path) and must outlive
  // the service.
  WatchApi(std::shared_ptr<watch::Watcher> watcher, util::BlockingPool& blocking);

  static constexpr auto method_table() {
    return rpc::methods(rpc::method<&WatchApi::watch>("watch", "path", "stream"),
                        rpc::method<&WatchApi::watch_recursively>("watchRecursively", "path", "stream"));
  }

  // The path and its direct children. A path that does not exist yet is
  // waited for; its appearance is reported as one "Dirty".
  Awaitable<Result<json::Value>> watch(rpc::CallContext call, ProtocolPath path, EventSender stream);
  // The path and everything below it.
  Awaitable<Result<json::Value>> watch_recursively(rpc::CallContext call, ProtocolPath path, EventSender stream);

 private:
  Awaitable<Result<json::Value>> subscribe(rpc::CallContext call, LocalPath path, watch::WatchMode mode,
                                           EventSender stream);

  std::shared_ptr<watch::Watcher> watcher_;
  util::BlockingPool& blocking_;
};

}  // namespace trovand::apis
