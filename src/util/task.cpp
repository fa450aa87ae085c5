#include "util/task.hpp"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "logging/fatal.hpp"

namespace trovand::util::detail {

void report_task_exception(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& e) {
    // A race of awaitables cancelled as a whole: every side failed, and the
    // first failure says why (a cancellation, most often).
    report_task_exception(e.first_exception());
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    try {
      panic(fmt::format("task failed: {}", e.what()));
    } catch (const Panic&) {
    }
  } catch (const Panic&) {
    // Reported where it was raised.
  } catch (const std::exception& e) {
    try {
      panic(fmt::format("task failed: {}", e.what()));
    } catch (const Panic&) {
    }
  } catch (...) {
    try {
      panic("task failed with an unknown exception");
    } catch (const Panic&) {
    }
  }
}

}  // namespace trovand::util::detail
