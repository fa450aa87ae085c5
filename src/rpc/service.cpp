#include "rpc/service.hpp"

#include "logging/logging.hpp"

namespace trovand::rpc {
namespace {
const logging::Target log{"rpc::service"};
}  // namespace

void ServiceRegistry::register_provider(std::string name, std::shared_ptr<ServiceProvider> provider) {
  TRV_TRACE(log, "Register service provider for [{}]", name);
  auto [it, inserted] = providers_.insert_or_assign(name, std::move(provider));
  if (!inserted) TRV_WARN(log, "Replaced existing implementation of [{}]", name);
}

Result<PendingCall> ServiceRegistry::invoke(CallRequest request) const {
  auto found = providers_.find(request.service);
  if (found == providers_.end()) {
    return Error(fmt::format("No implementation registered for service {}", request.service));
  }
  return found->second->dispatch(request);
}

}  // namespace trovand::rpc
