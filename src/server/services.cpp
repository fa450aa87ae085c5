/*
 * Builds the daemon's service registry from a fixed table in which each entry pairs a service name
 * with a function that constructs its provider from the shared ServiceDeps. make_service_registry
 * walks the table and registers one freshly made provider per entry, so each call yields new
 * provider instances over the same dependencies.
 */
#include "server/services.hpp"

#include <array>
#include <string_view>

#include "apis/exec_api.hpp"
#include "apis/fs_api.hpp"
#include "apis/watch_api.hpp"
#include "apis/tcp_socket_api.hpp"

namespace trovand::server {
namespace {

struct ServiceEntry {
  std::string_view name;
  // A plain function pointer, not std::function: captureless lambdas convert to it, which lets the
  // table below be constexpr.
  std::shared_ptr<rpc::ServiceProvider> (*make)(const ServiceDeps& deps);
};

// Entry order here is the order in which make_service_registry registers the services.
constexpr std::array services{
    ServiceEntry{apis::FsApi::service_name,
                 [](const ServiceDeps& deps) -> std::shared_ptr<rpc::ServiceProvider> {
                   return std::make_shared<apis::FsApi>(deps.instance, deps.blocking, deps.temp_dirs, deps.stores);
                 }},
    ServiceEntry{apis::ExecApi::service_name,
                 [](const ServiceDeps& deps) -> std::shared_ptr<rpc::ServiceProvider> {
                   return std::make_shared<apis::ExecApi>(deps.blocking, deps.reaper);
                 }},
    ServiceEntry{apis::WatchApi::service_name,
                 [](const ServiceDeps& deps) -> std::shared_ptr<rpc::ServiceProvider> {
                   return std::make_shared<apis::WatchApi>(deps.watcher, deps.blocking);
                 }},
    ServiceEntry{apis::TcpSocketApi::service_name,
                 [](const ServiceDeps&) -> std::shared_ptr<rpc::ServiceProvider> {
                   // Needs none of the shared dependencies, so the parameter goes unnamed.
                   return std::make_shared<apis::TcpSocketApi>();
                 }},
};

}  // namespace

std::shared_ptr<rpc::ServiceRegistry> make_service_registry(const ServiceDeps& deps) {
  auto registry = std::make_shared<rpc::ServiceRegistry>();
  for (const auto& service : services) registry->register_provider(std::string(service.name), service.make(deps));
  return registry;
}

}  // namespace trovand::server
