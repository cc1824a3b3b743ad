// Writing the viewer's output so that a failed run never leaves half a file.
#pragma once

#include <string>
#include <string_view>

namespace speaker_levels::view {

// Writes text to path by way of a new hidden file in the same folder (".NAME.XXXXXX", NAME cut
// short where a name near the folder's limit, 255 bytes, would leave no room for the rest),
// flushed to the disk and then renamed over path: a reader sees the earlier file or the whole
// new one. The new file takes the permission bits of the file it replaces, else 0666 less the
// umask; a symbolic link at path stays, and the file it leads to is replaced (made, if it is not
// there). Where the folder lets no new file be made but the file there may be written, it is
// written in place. On failure, and on SIGHUP, SIGINT, SIGTERM or SIGXFSZ, the hidden file is
// removed; fileerror says "cannot create <what>" or "cannot write <what>". A directory, FIFO or
// device at path is refused.
void writeoutputfile(const std::string& path, std::string_view text, const std::string& what);

}  // namespace speaker_levels::view
