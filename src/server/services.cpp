#include "server/services.hpp"

#include <array>
#include <string_view>

#include "apis/fs_api.hpp"
#include "apis/tcp_socket_api.hpp"

namespace trovand::server {
namespace {

// Stands in for a service whose methods are not built yet: every method is
// unknown to it.
class ServiceWithoutMethods final : public rpc::ServiceProvider {
 public:
  Result<rpc::PendingCall> dispatch(rpc::MethodCall& call) override {
    return rpc::unknown_method(call.service, call.method);
  }
};

std::shared_ptr<rpc::ServiceProvider> without_methods(const ServiceDeps&) {
  return std::make_shared<ServiceWithoutMethods>();
}

struct ServiceEntry {
  std::string_view name;
  std::shared_ptr<rpc::ServiceProvider> (*make)(const ServiceDeps& deps);
};

constexpr std::array services{
    ServiceEntry{apis::FsApi::service_name,
                 [](const ServiceDeps& deps) -> std::shared_ptr<rpc::ServiceProvider> {
                   return std::make_shared<apis::FsApi>(deps.instance, deps.blocking);
                 }},
    ServiceEntry{"zelko.api.ExecApi", without_methods},
    ServiceEntry{"zelko.api.WatchApi", without_methods},
    ServiceEntry{apis::TcpSocketApi::service_name,
                 [](const ServiceDeps&) -> std::shared_ptr<rpc::ServiceProvider> {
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
