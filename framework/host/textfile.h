// Reading the host's own input files (its configuration, a type file) safely: only a regular
// file of bounded size that nobody but root or the caller can have written is read, so that a
// directory, a device, a FIFO or another user's file is refused with a reason instead of failing
// deep inside a reader, blocking the engine or steering it.
#pragma once

#include <cstddef>
#include <string>

namespace kivoagent {

// The largest input file the host reads.
const size_t kLargestTextFile = 1024 * 1024;

// Reads the whole file into *text, opened by OpenTrusted (safe_open.h). On failure *why says what
// is wrong ("is a directory", "is larger than 1 MiB", "cannot be opened: ...", "is writable by
// group or others (mode 0666)"), to follow the path in a message. *mode, when
// given, receives the file's permission bits.
bool ReadTextFile(const std::string& path, std::string* text, std::string* why, unsigned* mode = nullptr);

}  // namespace kivoagent
