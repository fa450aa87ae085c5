/*
 * Runs the blocking file-tree jobs, each wrapping one util filesystem call and attaching the
 * method's context only to a failure. Copy and move enter the store gate first and hold its pass
 * until they return.
 */
#include "apis/file_tree.hpp"

#include <fmt/format.h>

#include "apis/posix_files.hpp"
#include "util/fs_util.hpp"

namespace trovand::apis {
namespace {

Result<Unit> with_context(Result<void> outcome, const std::string& context) {
  if (!outcome) return std::move(outcome).error().context(context);
  return Unit{};
}

}  // namespace

Result<Unit> copy_one_file(const LocalPath& source, const LocalPath& target, OpenMode mode, util::StoreGate& stores,
                           const util::Lifetime& call) {
  const auto context = fmt::format("copy from {} to {}, open_mode: {}", display(source), display(target), name_of(mode));
  // The mode check runs before the gate, so a bad target fails with its context even while the
  // daemon is stopping.
  if (auto checked = util::open_mode_check(target, mode); !checked) return with_context(std::move(checked), context);
  // The pass lives until return, so the copy stays counted by the gate while it runs.
  const auto pass = stores.enter();
  if (!pass) return util::StoreGate::refused();
  const auto copying = stores.follow_unless_closed(call);
  // A call cancelled before its job ran leaves the target untouched.
  if (copying->is_terminated()) return util::cancelled();
  return with_context(util::copy_file(source, target, copying->handle()), context);
}

Result<Unit> move_one_file(const LocalPath& source, const LocalPath& target, OpenMode mode, util::StoreGate& stores) {
  const auto context =
      fmt::format("source: {}, target: {}, open_mode: {}", display(source), display(target), name_of(mode));
  const auto pass = stores.enter();
  if (!pass) return util::StoreGate::refused();
  // Here the mode check happens inside move_file, after the gate is passed.
  return with_context(util::move_file(source, target, mode), context);
}

Result<Unit> copy_tree(const LocalPath& source, const LocalPath& target, const util::Lifetime& call) {
  auto copied = util::copy_dir_all(source, target, call);
  // No context is added: the failing step already names itself.
  if (!copied) return std::move(copied).error();
  return Unit{};
}

Result<Unit> delete_path(const LocalPath& path, bool recursive, const util::Lifetime& call) {
  return with_context(util::remove_path(path, recursive, call), path_context(path));
}

Result<Unit> make_directories(const LocalPath& path) {
  return with_context(util::create_dir_all(path), path_context(path));
}

}  // namespace trovand::apis
