#pragma once
// The two ways of starting a child. Log target `exec::executor`.
//
// Both take the executor the handle's I/O objects are to live on (the
// calling connection's) and the reaper that takes the child over should the
// handle's control be dropped before the child was reaped.

#include "exec/lib.hpp"
#include "exec/unix.hpp"

namespace trovand::exec {

// Plain: the child's standard input, output and error are three new pipes.
// The child starts with an empty signal mask and SIGPIPE at its default
// action, and keeps no descriptor of the daemon beyond those three. A child
// that cannot be started fails the call with "Failed to execute {command}"
// over the input/output error (program not found, not executable, missing
// directory; a NUL byte in a text is an invalid-input error).
Awaitable<Result<ProcessHandle>> spawn(const Command& command, const asio::any_io_executor& executor,
                                       const ChildReaper& reaper);

// In a new pseudo-terminal whose master side the daemon keeps: the child's
// standard streams and controlling terminal are the slave side, so its whole
// output arrives on `stdout_reader` and the handle has no `stderr_reader`.
// Logs "spawn_pty command={command}, pty={options}" first.
//
// Failures: a NUL byte in the program, an argument or the environment fails
// with the message "Program path string cannot contain 0 byte" (...) before
// anything is started; a setup step that fails in the child fails the call
// with "Child process failed to execute {program}" over the step's OS error,
// after the child has been reaped; the report pipe, forkpty or the terminal's
// attributes fail it with a system-call error.
Awaitable<Result<ProcessHandle>> spawn_pty(const Command& command, const PtyOptions& options,
                                           const asio::any_io_executor& executor, const ChildReaper& reaper);

}  // namespace trovand::exec
