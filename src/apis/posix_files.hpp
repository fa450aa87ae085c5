#pragma once
// Blocking file-system steps shared by the file service's methods: opening,
// metadata, links, identity and hashing. Each is meant to run on the
// blocking pool. Errors are the OS's, without context unless said otherwise.

#include <sys/stat.h>

#include <string>

#include "apis/protocol_path.hpp"
#include "apis/records.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"
#include "util/sha1.hpp"

namespace trovand::util {
class Lifetime;
}

namespace trovand::apis {

// The context of a failure on one path: "path: {}".
std::string path_context(const LocalPath& path);

// The path for a system call. A NUL byte (a client may send "\u0000" in a
// component) would silently cut the name short, so it is refused.
Result<const char*> c_path(const LocalPath& path);

// Opens `path` read-only and close-on-exec. O_NOCTTY keeps a terminal device
// from becoming the daemon's controlling terminal. The open never waits for
// a FIFO's writer; reads block as usual unless `extra_flags` holds
// O_NONBLOCK.
Result<util::UniqueFd> open_for_reading(const LocalPath& path, int extra_flags = 0);

Result<struct stat> metadata_of(const LocalPath& path, bool follow_symlinks);

// The canonical form: links resolved, "." and ".." gone.
Result<LocalPath> real_path(const LocalPath& path);

// One level of link: a relative target is joined to the link's directory as
// it is, so ".." stays in the result.
Result<LocalPath> resolve_link(const LocalPath& path);

// Whether both paths name the same file (device and inode of the files
// opened for reading); failures carry "source: {}, target: {}".
Result<bool> compare_files(const LocalPath& source, const LocalPath& target);

// The digest of everything from the descriptor's position to its end. With
// a `lifetime`, stops with `util::cancelled()` before the next read once it
// has ended (an endless device such as /dev/zero never ends by itself).
Result<util::Sha1::Digest> digest_of(int fd, const util::Lifetime* lifetime = nullptr);

// The hash text of a file's content; failures carry "path: {}". Stops once
// `lifetime` has ended.
Result<HashText> hash_file(const LocalPath& path, const util::Lifetime& lifetime);

// Adds the three execute bits, or masks the mode with 0666.
Result<void> change_execute_bits(const LocalPath& path, bool executable);

}  // namespace trovand::apis
