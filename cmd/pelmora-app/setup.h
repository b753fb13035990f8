#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/pelmora-app/deps.h"

namespace pelmora::cmd {

// Runs a first start (`fn`: setup or pair) under the setup lock, so that two copies opened at
// the same moment do not both pair and install. When another first start holds the lock it is
// already showing the pairing page or installing: answers 0 at once and shows nothing.
int firstStart(deps& d, const std::function<int()>& fn);
// The command without arguments: pairs when there is no token, replaces an older running copy,
// installs this copy and its login item, and asks the started copy to open its window.
int setup(const base::Context& ctx, deps& d);
// The command `pair`, and setup's way when there is no token.
int pairAndStart(const base::Context& ctx, deps& d);
// One pairing, ending with the token stored.
base::Status pair(const base::Context& ctx, deps& d);
// The pairing page's address with the installer's invite code, when there is one and the address
// holds no "#" yet.
std::string withInvite(const std::string& address, const std::string& code);
// Installs this copy and starts it at login.
int installAndStart(deps& d);
// True when this build's version is greater than the installed copy's (both real versions).
bool newerThanInstalled(std::string_view goos, std::string_view home, const Getenv& getenv,
                        const std::string& appDir, const std::string& exe);
// Unloads the login item and asks the running copy to end.
void stopRunning(deps& d);
// Leaves a consent record without a choice after a pairing, where computer control is
// available, so the setup screen asks the person again; true when it was written.
bool markPaired(deps& d);

}  // namespace pelmora::cmd
