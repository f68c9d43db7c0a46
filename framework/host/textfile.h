// Reading the host's own input files (its configuration, a type file) safely: only a regular
// file of bounded size is read, so that a directory, a device or a FIFO is refused with a reason
// instead of failing deep inside a reader or blocking the engine.
#pragma once

#include <cstddef>
#include <string>

namespace kivoagent {

// The largest input file the host reads.
const size_t kLargestTextFile = 1024 * 1024;

// Reads the whole file into *text. On failure *why says what is wrong ("is a directory", "is
// larger than 1 MiB", "cannot be opened: ..."), to follow the path in a message. *mode, when
// given, receives the file's permission bits.
bool ReadTextFile(const std::string& path, std::string* text, std::string* why, unsigned* mode = nullptr);

}  // namespace kivoagent
