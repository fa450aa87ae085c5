/*
 * Keeps service providers by name and hands each call to the provider its service names, whose
 * dispatch matches the method and decodes the arguments.
 */
#include "rpc/service.hpp"

#include "logging/logging.hpp"

namespace trovand::rpc {
namespace {
const logging::Target log{"rpc::service"};
}  // namespace

void ServiceRegistry::register_provider(std::string name, std::shared_ptr<ServiceProvider> provider) {
  TRV_TRACE(log, "Register service provider for [{}]", name);
  // A second registration under the same name replaces the first provider and only logs a warning.
  auto [it, inserted] = providers_.insert_or_assign(name, std::move(provider));
  if (!inserted) TRV_WARN(log, "Replaced existing implementation of [{}]", name);
}

Error unknown_method(std::string_view service, std::string_view method) {
  return Error(fmt::format("Service {} has not method {}", service, method));
}

Result<PendingCall> ServiceRegistry::invoke(MethodCall call) const {
  auto found = providers_.find(call.service);
  if (found == providers_.end()) {
    return Error(fmt::format("No implementation registered for service {}", call.service));
  }
  // The provider's result passes through unchanged, including its unknown-method error.
  return found->second->dispatch(call);
}

}  // namespace trovand::rpc
