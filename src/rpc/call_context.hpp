#pragma once
// What a method knows of the call that runs it, and how it starts work that
// outlives the call.
//
// A method that answers before its work is done (a file streamed after the
// answer, a child's output, a watch subscription, a socket pump) starts that
// work with `spawn`. The task is filed under the call's route, like the
// call's streams: closing the route, the end of the connection and the
// server's end cancel it. A reader blocked on a silent peer therefore ends
// with its client instead of waiting forever.
//
// A method receives the context when its first parameter is a `CallContext`:
//
//     Awaitable<Unit> write_file(rpc::CallContext call, ProtocolPath path, ...);

#include <memory>

#include "util/async.hpp"
#include "util/lifetimes.hpp"
#include "util/uid.hpp"

namespace trovand::rpc {

class Connection;

class CallContext {
 public:
  CallContext(std::weak_ptr<Connection> connection, Uid route, Uid request_id)
      : connection_(std::move(connection)), route_(route), request_id_(request_id) {}

  // The route (the client address) the call came from.
  const Uid& route() const noexcept { return route_; }
  const Uid& request_id() const noexcept { return request_id_; }

  // Ends when the connection is closed; already ended once it is gone.
  util::Lifetime connection_lifetime() const;

  // Starts `work` on the connection's executor as a task filed under the
  // call's route. When the route or the connection is already closed the
  // work is dropped without running (what it holds is released).
  void spawn(util::Awaitable<void> work) const;

 private:
  std::weak_ptr<Connection> connection_;
  Uid route_;
  Uid request_id_;
};

}  // namespace trovand::rpc
