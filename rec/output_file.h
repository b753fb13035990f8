#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace pelmora::rec {

// Clears the way for a new output file: removes what is at the path when it is a file or a
// symbolic link (the link itself, never what it points to). A folder, or anything else, stays
// where it is, and making the file then fails. Failures are ignored.
void removeOutputFile(const std::string& path);

// The path made absolute against the working folder (as given when that cannot be read). Not
// normalised: ".." stays, so the path still names what the given one names.
std::string absolutePath(const std::string& path);

// The size of the file in bytes; 0 when it cannot be read.
int64_t fileSize(const std::string& path);

// Whether the path (not followed when it is a link) names the file of that device and inode.
bool namesFile(const std::string& path, dev_t dev, ino_t ino);

}  // namespace pelmora::rec
