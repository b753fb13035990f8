#pragma once

#include <functional>
#include <string>
#include <string_view>

// The per-user app folder, where copies of the application find one another.
namespace pelmora::state {

// Reads one environment variable ("" when unset).
using Getenv = std::function<std::string(const std::string&)>;

// The app folder: "Library/Application Support/Pelmora/App" inside the home folder (relative
// to the current folder when the home folder is unknown). The program is built for macOS only,
// so every goos gets the macOS folder; getenv is not consulted there.
std::string AppDir(std::string_view goos, std::string_view home, const Getenv& getenv);

// The app folder for a given executable. On macOS the executable's place never matters: the
// same folder as AppDir.
std::string AppDirFor(std::string_view goos, std::string_view home, const Getenv& getenv,
                      std::string_view exe);

}  // namespace pelmora::state
