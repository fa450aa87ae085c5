#pragma once
// The first of two tasks to end, whichever way it ends: the other is
// cancelled, and an exception of the first is rethrown. (asio's `||` waits
// for the first success instead, so a failed side would leave it waiting.)

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/connection.hpp"

namespace trovand::cli {

inline client::Awaitable<void> first_of(client::Awaitable<void> a, client::Awaitable<void> b) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto [order, a_error, b_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(a), asio::deferred),
                                                       asio::co_spawn(executor, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& first = order[0] == 0 ? a_error : b_error;
  if (first) std::rethrow_exception(first);
}

}  // namespace trovand::cli
