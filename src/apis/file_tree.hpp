#pragma once
// The blocking work of the file service's methods that change the shape of
// the file tree: copyFile, moveFile, copyDirectory, delete and
// createDirectoryAll. Each function is one job for the blocking pool and
// returns its failure with the method's context already attached; the
// caller maps it to an `RpcResult`.
//
// Copying or moving onto a file replaces what it holds, so those steps pass
// the daemon's store gate: once begun they end before the daemon exits, and
// none begins once it is stopping (the target is then left as it was).

#include "apis/protocol_path.hpp"
#include "apis/records.hpp"
#include "util/lifetimes.hpp"
#include "util/result.hpp"
#include "util/store_gate.hpp"

namespace trovand::apis {

// The target checked as `mode` asks, then the source's content and
// permission bits copied onto it. A call that its client cancels (`call`
// ended) stops the copy at its next step and leaves the bytes copied so far;
// the daemon's stop does not. Context: "copy from {} to {}, open_mode: {}".
Result<Unit> copy_one_file(const LocalPath& source, const LocalPath& target, OpenMode mode, util::StoreGate& stores,
                           const util::Lifetime& call);

// The target checked as `mode` asks (a "New" target that is the source
// itself passes), then a rename, atomic within one file system, EXDEV
// across two. A "New" move never replaces a file that appeared after the
// check. Context: "source: {}, target: {}, open_mode: {}".
Result<Unit> move_one_file(const LocalPath& source, const LocalPath& target, OpenMode mode, util::StoreGate& stores);

// The tree at `source` copied to `target`, which must not exist yet. Once
// `call` has ended the copy stops before its next entry and reports
// success, leaving a partial copy. Errors carry the context of the step that
// failed ("fs::create_dir {}" and the like).
Result<Unit> copy_tree(const LocalPath& source, const LocalPath& target, const util::Lifetime& call);

// Removes the file, link or (empty unless `recursive`) directory at `path`;
// a path whose metadata cannot be taken following links is left alone and
// that is success. Context: "path: {}".
Result<Unit> delete_path(const LocalPath& path, bool recursive, const util::Lifetime& call);

// The directory and every missing parent. Context: "path: {}".
Result<Unit> make_directories(const LocalPath& path);

}  // namespace trovand::apis
