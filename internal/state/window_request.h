#pragma once

#include <string>

// The `open-window` marker: an empty file in the app folder whose presence asks the running
// copy to open its window. The running copy's window part takes it every second.
namespace pelmora::state {

// Writes the empty marker (mode 0600, created or truncated). Never creates the folder; every
// failure is ignored (there is no one to tell).
void requestWindow(const std::string& folder);

// Removes the marker; true when one was removed.
bool takeWindowRequest(const std::string& folder);

// When the computer is paired (a non-empty access token) and another copy holds the app lock,
// writes the marker and answers true; otherwise writes nothing and answers false.
bool askOpenWindow(const std::string& folder);

}  // namespace pelmora::state
