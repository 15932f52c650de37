#pragma once
// The folder an update package is unpacked into, and the unpacking. The
// installer script then runs as the agent's user (root in service), so nobody
// else may have placed anything in that folder.

#include <filesystem>

namespace holdra {

// Makes `dir` anew: whatever is there (a folder, a file, a link) is removed
// without following links, then the folder is created with owner-only
// permissions. Throws UpdateError when it cannot be removed or created, or
// when what was created is not a folder of ours.
void make_private_dir(const std::filesystem::path& dir);

// Unpacks a gzip-compressed tar archive into `dir` (which must exist). Only
// plain files and folders are taken; a link, a device, an absolute path or a
// path that climbs out with ".." makes the whole archive refused
// (UpdateError). Files keep their owner permissions; set-id bits and write
// permission for others are dropped.
void extract_package(const std::filesystem::path& archive, const std::filesystem::path& dir);

}  // namespace holdra
