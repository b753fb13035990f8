#pragma once

#include <string>
#include <vector>

// Behaviours of the stand-in macOS programs that do real work in tests (see README.md). Each
// runs for a call no scripted rule answered, after the call was recorded, and answers the exit
// code; messages go to standard error as the real program would write them.
namespace pelmora::testkit::standin {

// ditto <src> <dst>: copies a file or folder (links kept as links, modes kept).
// ditto -x -k <zip> <dst>: unpacks a zip archive into dst with /usr/bin/unzip.
int Ditto(const std::vector<std::string>& args);

// codesign --verify ... -R <requirement> <bundle>: passes when the bundle's team marker,
// Contents/_CodeSignature/team, names the team in the requirement's
// certificate leaf[subject.OU] = "<team>".
int Codesign(const std::vector<std::string>& args);

// launchctl bootstrap gui/<uid> <plist> | bootout gui/<uid>/<label> | bootout gui/<uid> <plist>:
// loads a job under a small supervisor process that runs its ProgramArguments as launchd would
// (RunAtLoad, KeepAlive with SuccessfulExit), and unloads it again. State lives in the
// stand-in folder's "launchd" folder.
int Launchctl(const std::vector<std::string>& args);

}  // namespace pelmora::testkit::standin
