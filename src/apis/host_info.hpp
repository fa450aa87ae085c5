#pragma once
// What the greeting and userHome tell about the machine and the user.

#include <optional>
#include <string>

#include "apis/protocol_path.hpp"

namespace trovand::apis {

// The machine's name, "undefined" (after a warning) when it cannot be read.
std::string host_name();

// HOME when set and not empty, else the user database's entry for the real
// user id (which may be a network service: call it on the blocking pool).
std::optional<LocalPath> home_directory();

}  // namespace trovand::apis
