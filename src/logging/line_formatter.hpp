#pragma once
// The line encoder shared by every appender:
//
//     [2026-12-15T03:54:08.123456789+01:00 INFO rpc::socket] message\n
//
// The date is local time with nanoseconds and the UTC offset; the level name
// is marked as the colour range, which only a colouring console sink uses.

#include <memory>

#include <spdlog/formatter.h>

namespace trovand::logging::detail {

std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace trovand::logging::detail
