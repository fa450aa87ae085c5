// The parts of spdlog this library uses are compiled once, here, from its
// headers (SPDLOG_COMPILED_LIB keeps them out of the files that include
// spdlog). A link error naming an spdlog function means a newly used part:
// add its -inl.h file and, for a class template, the instantiation.
#include <mutex>

#include <spdlog/common-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>

template class spdlog::sinks::base_sink<std::mutex>;
template class spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
