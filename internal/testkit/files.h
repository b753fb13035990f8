#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// File helpers for tests. They never follow a symbolic link at the final component unless
// they say so, and they throw std::runtime_error when the setup itself fails (GoogleTest reports
// it as a failure of the test).
namespace pelmora::testkit {

// The file's whole content (links followed); nullopt when it cannot be read.
std::optional<std::string> ReadText(const std::string& path);

// Creates or replaces the file with exactly `mode`, creating missing parent folders (0755).
void WriteText(const std::string& path, std::string_view data, mode_t mode = 0644);

// Grows the file (created when missing) until its file system has no room left: a full disk.
// Throws when a write fails for another reason.
void FillToFull(const std::string& path);

// Creates the folder and its parents; the last one gets exactly `mode`.
void MakeDir(const std::string& path, mode_t mode = 0755);

// Creates a symbolic link at `link` pointing to `target`.
void MakeSymlink(const std::string& target, const std::string& link);

// The permission bits (lstat); nullopt when nothing is there.
std::optional<mode_t> ModeOf(const std::string& path);

// Whether anything, a dangling link included, is at the path (lstat).
bool PathExists(const std::string& path);

// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& path);

// The lines of a text (split at "\n"; a last line break ends the last line, it does not start
// an empty one).
std::vector<std::string> Lines(std::string_view text);

}  // namespace pelmora::testkit
