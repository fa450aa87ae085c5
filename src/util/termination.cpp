#include "util/termination.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <thread>

#include "logging/fatal.hpp"
#include "logging/logging.hpp"
#include "util/error.hpp"
#include "util/task.hpp"

namespace trovand::util {
namespace {

const logging::Target log{"util::termination"};

// No clean-up at all: not even a flush of the log, which may be blocked by
// the very shut-down this ends.
[[noreturn]] void exit_immediately() { std::_Exit(1); }

void request_stop(QueueSender<StopRequest>& sender) {
  StopRequest request;
  if (sender.try_send(request) == Offer::closed) {
    TRV_WARN(log, "Termination channel is closed, will exit immediately");
    exit_immediately();
  }
}

Awaitable<void> wait_for_sigint(asio::signal_set& signals) {
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) panic(fmt::format("Failed to listen to event: {}", ec.message()));
}

Awaitable<void> listen_for_signals(std::shared_ptr<asio::signal_set> signals, QueueSender<StopRequest> sender) {
  co_await wait_for_sigint(*signals);
  // Logged before the request, so that the line comes before everything the
  // shut-down it starts logs.
  if (!sender.is_closed()) TRV_DEBUG(log, "Received termination signal for the first time, will exit gracefully");
  request_stop(sender);
  co_await wait_for_sigint(*signals);
  TRV_DEBUG(log, "Received second termination signal, will exit immediately");
  exit_immediately();
}

// Standard input is read on a thread of its own with plain blocking reads:
// switching the descriptor to non-blocking mode would also change it for the
// parent process that shares it (a terminal, for instance).
void watch_stdin(QueueSender<StopRequest> sender) {
  logging::set_thread_name("trovand-stdin");
  std::array<char, 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n > 0) continue;
    if (n < 0) {
      if (errno == EINTR) continue;
      try {
        panic(fmt::format("Failed to read from stdin: {}", Error::last_os().message()));
      } catch (const Panic&) {
        return;  // no stdin-driven shut-down; the sending end is released
      }
    }
    TRV_DEBUG(log, "Process stdin is closed, signal daemon to exit");
    request_stop(sender);
    return;
  }
}

}  // namespace

QueueReceiver<StopRequest> listen_for_termination(Runtime& runtime, bool watch_standard_input) {
  auto [sender, receiver] = make_unbounded_queue<StopRequest>();
  auto signals = std::make_shared<asio::signal_set>(runtime.signals());
  error_code ec;
  signals->add(SIGINT, ec);
  if (ec) {
    try {
      panic(fmt::format("Failed to listen to event: {}", ec.message()));
    } catch (const Panic&) {
    }
  } else {
    spawn(runtime.signals().get_executor(), listen_for_signals(signals, sender));
  }
  // The signal thread takes SIGINT from now on (its handler is in place);
  // the other threads keep it blocked if their creator blocked it.
  asio::post(runtime.signals(), [] {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  });
  if (watch_standard_input) std::thread(watch_stdin, std::move(sender)).detach();
  return std::move(receiver);
}

}  // namespace trovand::util
