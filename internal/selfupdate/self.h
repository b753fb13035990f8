#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/consts/consts.h"
#include "internal/manifest/client.h"

// The self-updater: owns the installed copy of the application in the app folder (the bundle
// Pelmora.app there, whose executable the login item starts), installs this copy there, swaps in
// new releases and newer copies found in an Applications folder, and removes it again.
namespace pelmora::selfupdate {

inline constexpr base::ErrorKind ErrInstalledNewer{"설치된 판이 더 새롭다"};
inline constexpr base::ErrorKind ErrNotOurs{"우리 서명이 아닌 번들"};

// The install names. The app core sets Dir and takes the rest from the fixed row below.
struct Names {
  std::string Dir;
  std::string MacApp = "Pelmora.app";
  std::string MacExec = "pelmora-app";
  std::string WinExe = "PelmoraApp.exe";
  std::string LinuxExe = "pelmora-app";
  std::string Manifest = "/downloads/app.json";
};

// Runs a program to completion; a failure names the program, the failure and its trimmed output.
using ExecFn =
    std::function<base::Status(const std::string& program, const std::vector<std::string>& args)>;
// Runs a program for its standard output, within a time limit (zero: none).
using OutFn = std::function<base::Result<std::string>(
    const std::string& program, const std::vector<std::string>& args, base::Duration limit)>;
// Checks that a bundle is signed by the team.
using VerifyFn = std::function<base::Status(const std::string& bundle, const std::string& team)>;

// A newer copy taken over from an Applications folder.
struct Adopted {
  std::string Src;      // where it was found (it stays there)
  std::string Version;  // its version
};

// What Install answers: the installed executable's path, which the login item starts, also
// when the install was refused because the installed copy is newer.
struct [[nodiscard]] InstallAnswer {
  std::string Path;
  base::Status Err;
};

// The self-updater record, filled once per process by the app core (or as a throw-away record
// without an HTTP client for a version probe).
//
// THREAD SAFETY: keeps no state between calls and takes no lock; operations run on the caller's
// task and block until the programs they run end. Operations that change the installed copy
// (Install, Update, AdoptLocal, Uninstall, CleanOld) must not overlap: the app core runs them one
// after another.
struct Self {
  std::string GOOS;
  std::string GOARCH;
  std::string Home;
  std::function<std::string(const std::string&)> Getenv;
  std::function<base::Result<std::string>()> Exe;  // the running program's executable
  ExecFn Exec;                                     // runCmd when unset
  OutFn Out;
  std::optional<manifest::Client> HTTP;  // the update client; none in a version probe
  std::string Current;                   // this build's version; "" or "dev" in a development build
  std::string TeamID;                    // the expected code-signing team
  VerifyFn Verify;                       // verifyApp when unset
  Names names;
  std::string AppsDir;  // the system Applications folder; empty: /Applications
  consts::SystemTools Tools = consts::Tools();  // ditto, xattr, codesign
  // How long an executable may take to print its version; a hung copy must not hang us.
  base::Duration VersionTimeout = std::chrono::seconds(10);

  // Makes the running copy the installed copy unless it already runs from there or the
  // installed copy is newer (ErrInstalledNewer, wrapped with both versions; the path is still
  // answered). A running executable outside a bundle is copied alone.
  InstallAnswer Install() const;
  // One pass of the update loop: when this is the installed copy and the signed release
  // manifest names a newer version, downloads, verifies and swaps it in. True when a new release
  // was installed (the caller restarts into InstalledExe). Errors keep the update classes of the
  // manifest (ErrVerify, ErrNetwork, ErrWrite); file-system errors of the swap pass unwrapped.
  // Swap leftovers are cleaned first, also in a development build.
  base::Result<bool> Update(const base::Context& ctx) const;
  // Takes over the first newer copy signed by the expected team from the Applications folders.
  // None when nothing was adopted; an error listing what was wrong with the candidates, or
  // naming the failed install.
  base::Result<std::optional<Adopted>> AdoptLocal() const;

  // The installed copy's version from its --version; empty when unknown.
  std::string InstalledVersion() const;
  // Dir/Pelmora.app/Contents/MacOS/pelmora-app.
  std::string InstalledExe() const;
  // Whether the installed executable exists.
  bool Installed() const;

  // Removes swap leftovers, then the installed bundle (a missing one is no error).
  base::Status Uninstall() const;
  // Removes Pelmora.app from the system Applications folder when it bears the expected
  // signature; another signature leaves it there and answers ErrNotOurs. Nothing there: no error.
  base::Status RemoveAppsBundle() const;
  // Removes the ".new" and ".old" siblings of an interrupted swap, after RestoreOld.
  void CleanOld() const;
  // Puts ".old" back when the installed bundle is missing: an earlier build's swap stopped
  // between its two renames leaves it as the only complete copy. Every start that looks for
  // the installed copy calls this first. True when it put a copy back.
  bool RestoreOld() const;

  // codesign --verify --deep --strict against the team's requirement.
  base::Status verifyApp(const std::string& bundle, const std::string& team) const;

  // Dir/Pelmora.app.
  std::string bundlePath() const;

 private:
  // The running copy, links resolved (the path as given when they cannot be).
  base::Result<std::string> current() const;
  // Whether the running copy is the installed executable.
  bool runningInstalled() const;
  base::Status exec(const std::string& program, const std::vector<std::string>& args) const;
  base::Status verify(const std::string& bundle) const;
  std::string appsDir() const;
  // Copies a bundle to ".new" beside the installed one and swaps it in; with checkAgain the copy
  // is verified in its new place first, so a bundle changed after its check never gets in.
  base::Status installBundle(const std::string& src, bool checkAgain) const;
  // Unpacks the downloaded zip in `work`, checks the bundle in it and swaps it in.
  base::Status replaceBundle(const std::string& download, const std::string& work) const;
};

// File operations of a swap; tests replace them to fail at a chosen step.
struct SwapOps {
  std::function<base::Status(const std::string& from, const std::string& to)> Rename;
  std::function<base::Status(const std::string& a, const std::string& b)> Exchange;
  std::function<base::Status(const std::string& path)> RemoveAll;
};
SwapOps DefaultSwapOps();

// Puts `next` in place of `target`: an existing target is exchanged with `next` in one step and
// the previous copy then removed through target + ".old"; a missing one is renamed into place.
// A failure leaves the target as it was. `next` is gone afterwards, whatever happened.
base::Status swapDir(const std::string& next, const std::string& target,
                     const SwapOps& ops = DefaultSwapOps());

// Copies a single executable to `target` (mode 0755), through target + ".new" and one rename.
base::Status copyExe(const std::string& src, const std::string& target);

// Whether two paths name the same file: links resolved where possible, cleaned, and compared
// without regard to letter case (Unicode simple case folding), as macOS file systems compare.
bool samePath(const std::string& a, const std::string& b);

// The bundle an executable lies in (".../X.app/Contents/MacOS/exe"), or none.
std::optional<std::string> bundleOf(const std::string& exe);

// The default command runners.
base::Status runCmd(const std::string& program, const std::vector<std::string>& args);
base::Result<std::string> runOut(const std::string& program, const std::vector<std::string>& args,
                                 base::Duration limit);

}  // namespace pelmora::selfupdate
