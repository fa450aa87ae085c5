#include "exec/launch.hpp"

#include <string_view>
#include <type_traits>

extern char** environ;

namespace trovand::exec::detail {
namespace {

// Where execvp looks for a program when the environment has no PATH.
constexpr std::string_view default_search_path = "/bin:/usr/bin";
// chdir is not even tried with a path this long: the child's copy of it
// lives in a buffer of this size.
constexpr std::size_t directory_buffer_size = 4096;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// What setenv refuses with EINVAL.
bool settable_name(std::string_view name) { return !name.empty() && name.find('=') == std::string_view::npos; }

std::vector<std::string> daemon_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// setenv(name, value, 1) on a list of entries: the first entry of that name
// takes the value, or a new one is appended.
void set_variable(std::vector<std::string>& entries, std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  for (auto& existing : entries) {
    if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 && existing[name.size()] == '=') {
      existing = std::move(entry);
      return;
    }
  }
  entries.push_back(std::move(entry));
}

// Applies one setup step's variables; false (with the failure recorded)
// when setenv would have refused one of them.
bool apply_variables(LaunchPlan& plan, const EnvMap& variables, SpawnStep step) {
  for (const auto& [name, value] : variables) {
    if (!settable_name(name)) {
      plan.environment_failure = StepFailure{step, EINVAL};
      return false;
    }
    set_variable(plan.environment, name, value);
  }
  return true;
}

bool any_nul(const EnvMap& variables) {
  for (const auto& [name, value] : variables) {
    if (has_nul(name) || has_nul(value)) return true;
  }
  return false;
}

// The steps of the terminal child: unset everything (Clear, Replace) or keep
// the daemon's variables (Inherit, Merge), then the extra variables (Inherit,
// Merge), then the requested ones (Replace, Merge), each overwriting.
Result<void> prepare_environment(const EnvironmentOpts& env, LaunchPlan& plan) {
  const EnvMap extra = extra_environment();
  const auto [keeps_daemon_variables, requested] = std::visit(
      [](const auto& option) -> std::pair<bool, const EnvMap*> {
        using Option = std::decay_t<decltype(option)>;
        if constexpr (std::is_same_v<Option, EnvironmentOpts::Clear>) return {false, nullptr};
        if constexpr (std::is_same_v<Option, EnvironmentOpts::Inherit>) return {true, nullptr};
        if constexpr (std::is_same_v<Option, EnvironmentOpts::Replace>) return {false, &option.value};
        if constexpr (std::is_same_v<Option, EnvironmentOpts::Merge>) return {true, &option.value};
      },
      env.value);
  const bool with_extra = keeps_daemon_variables;
  if ((with_extra && any_nul(extra)) || (requested && any_nul(*requested))) {
    return Error("Env string cannot contain 0 byte");
  }
  if (keeps_daemon_variables) plan.environment = daemon_environment();
  if (with_extra && !apply_variables(plan, extra, SpawnStep::ExtraEnvSet)) return {};
  if (requested) apply_variables(plan, *requested, SpawnStep::EnvSet);
  return {};
}

std::optional<std::string_view> find_variable(const std::vector<std::string>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// execvp's candidates: a name with a slash is used as it is; any other name
// is tried in each directory of PATH (an empty entry is the working
// directory). An empty name has no candidate at all (ENOENT).
std::vector<std::string> program_candidates(const std::string& program, const std::vector<std::string>& environment) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const std::string_view search_path = find_variable(environment, "PATH").value_or(default_search_path);
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const auto end = search_path.find(':', start);
    const auto directory = search_path.substr(start, end == std::string_view::npos ? end : end - start);
    candidates.push_back(directory.empty() ? program : std::string(directory) + "/" + program);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return candidates;
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Result<LaunchPlan> prepare_launch(const Command& command) {
  LaunchPlan plan;
  if (has_nul(command.program)) return Error("Program path string cannot contain 0 byte");
  plan.program = command.program;
  plan.argv.reserve(command.arguments.size() + 1);
  plan.argv.push_back(command.program);
  for (const auto& argument : command.arguments) {
    if (has_nul(argument)) return Error("Argument string cannot contain 0 byte");
    plan.argv.push_back(argument);
  }
  if (auto prepared = prepare_environment(command.env, plan); !prepared) return std::move(prepared).error();
  if (command.current_dir) {
    const std::string& directory = command.current_dir->native();
    if (directory.size() >= directory_buffer_size) {
      plan.directory_failure = StepFailure{SpawnStep::ChangeDirectory, ENAMETOOLONG};
    } else if (has_nul(directory)) {
      plan.directory_failure = StepFailure{SpawnStep::ChangeDirectory, EINVAL};
    } else {
      plan.directory = directory;
    }
  }
  plan.candidates = program_candidates(plan.program, plan.environment);
  return plan;
}

ExecArrays::ExecArrays(const LaunchPlan& plan) : argv(pointers_to(plan.argv)), envp(pointers_to(plan.environment)) {
  shell_argv.reserve(argv.size() + 1);
  shell_argv.push_back(const_cast<char*>(shell_path));
  shell_argv.push_back(nullptr);  // the program file
  shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
}

}  // namespace trovand::exec::detail
