#pragma once
// Termination listening: the first SIGINT and end of file on standard input
// each queue one stop request; a second SIGINT ends the process at once with
// status 1, and so does a stop request that nobody is listening for.

#include "util/queue.hpp"
#include "util/runtime.hpp"

namespace trovand::util {

struct StopRequest {};

// Must be called before the runtime's worker threads start: the SIGINT
// listener is created here. The receiver yields one item per stop request, or
// nullopt once both the signal listener and the stdin watcher are gone.
QueueReceiver<StopRequest> listen_for_termination(Runtime& runtime, bool watch_stdin);

}  // namespace trovand::util
