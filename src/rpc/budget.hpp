#pragma once
// Credit of one ToRemote stream: the units the client granted with
// `stream_next` and the pump has not spent yet. The registry entry of the
// stream owns the lifetime's definition: removing the entry ends the budget,
// which makes the pump's wait for credit give up.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "util/lifetimes.hpp"
#include "util/semaphore.hpp"

namespace trovand::rpc {

class Budget {
 public:
  // The budget and the definition of its lifetime.
  static std::pair<std::shared_ptr<Budget>, util::LifetimeDef> create();

  void add(std::uint32_t units) { credit_.add(units); }
  std::uint64_t available() const { return credit_.available(); }
  // One unit, waiting for it; false once the budget's lifetime has ended.
  util::Awaitable<bool> withdraw() { return credit_.acquire(); }

 private:
  util::Semaphore credit_;
  std::optional<util::Lifetime> lifetime_;
};

}  // namespace trovand::rpc
