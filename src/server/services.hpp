#pragma once
// The daemon's services and what they are built from. A new service joins
// the table in services.cpp; everything it shares with the server (the
// blocking pool, the temporary-directory registry, the watcher, the child
// reaper) comes through `ServiceDeps`.

#include <memory>

#include "exec/unix.hpp"
#include "rpc/service.hpp"
#include "util/fs_util.hpp"
#include "util/runtime.hpp"
#include "util/store_gate.hpp"
#include "util/uid.hpp"
#include "watch/watcher.hpp"

namespace trovand::server {

// What the server's main task builds for the services and keeps until the
// server has stopped.
struct ServiceDeps {
  Uid instance;
  util::BlockingPool& blocking;
  // The daemon's one watcher; terminated once the connections are gone.
  std::shared_ptr<watch::Watcher> watcher;
  // Reaps children whose process service let go of them before they ended.
  exec::ChildReaper& reaper;
  // The daemon's temporary directories; disposed of once the server has stopped.
  std::shared_ptr<util::TempDirs> temp_dirs;
  // Stores that the daemon's stop must wait for; closed when the stop begins.
  std::shared_ptr<util::StoreGate> stores;
};

// A registry holding the four services in their order: FsApi, ExecApi,
// WatchApi, TCPSocketApi.
std::shared_ptr<rpc::ServiceRegistry> make_service_registry(const ServiceDeps& deps);

}  // namespace trovand::server
