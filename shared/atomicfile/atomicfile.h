// Whole-file replacement that survives a crash or power loss: readers see the old content or the
// new, never a torn file; and folder and tree flushes for renames done elsewhere.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::atomicfile {

// Replaces the file at `path` with `data`: writes a new temporary file of a unique name
// (".<name>.tmp-" and random letters, hidden) in the same folder with `file_mode` from its creation
// on, flushes it, renames it over `path` and flushes the folder. Whatever lies at another name is
// never followed or reused, so concurrent writers each replace the file whole. The folder is
// created with its parents and `folder_mode` when missing. The modes are applied exactly, whatever
// the process's umask (only folders this call creates get `folder_mode`). After a failure the old
// content is intact and the temporary file is removed. Errors are the system's, as
// "open /x/.y.tmp-1a2b...: permission denied", and answer IsNotExist and IsPermission.
base::Status Write(const std::string& path, std::string_view data, mode_t file_mode,
                   mode_t folder_mode);

// As Write, with the content handed to the file piece by piece by `fill` (a download, a copy of
// a program), never held whole in memory. An error of `fill` abandons the file as any other.
using Sink = std::function<base::Status(std::string_view)>;
base::Status WriteFrom(const std::string& path,
                       const std::function<base::Status(const Sink&)>& fill, mode_t file_mode,
                       mode_t folder_mode);

// Flushes `folder` so that a rename inside it is durable.
base::Status SyncDir(const std::string& folder);

// Flushes every folder and regular file under `root`, each folder before its contents; other
// entries (symbolic links among them) are skipped. Stops at the first error.
base::Status SyncTree(const std::string& root);

}  // namespace pelmor::atomicfile
