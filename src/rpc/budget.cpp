/*
 * Creates a budget with its lifetime definition; ending that lifetime closes the credit semaphore,
 * so waiting withdrawals give up.
 */
#include "rpc/budget.hpp"

namespace trovand::rpc {

std::pair<std::shared_ptr<Budget>, util::LifetimeDef> Budget::create() {
  auto budget = std::make_shared<Budget>();
  util::LifetimeDef lifetime;
  budget->lifetime_ = lifetime.handle();
  budget->lifetime_->add_termination_callback([credit = budget->credit_]() mutable { credit.close(); });
  return {std::move(budget), std::move(lifetime)};
}

}  // namespace trovand::rpc
