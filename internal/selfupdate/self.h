#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

// The self-updater: owns the installed copy of the application in the app folder.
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

// The self-updater record, filled once per process by the app core (or as a throw-away record
// without an HTTP client for a version probe). Operations run on the caller's task.
struct Self {
  std::string GOOS;
  std::string GOARCH;
  std::string Home;
  std::function<std::string(const std::string&)> Getenv;
  std::function<base::Result<std::string>()> Exe;
  ExecFn Exec;
  OutFn Out;
  std::string Current;
  std::string TeamID;
  Names names;
  std::string AppsDir;  // empty: /Applications
  // How long an executable may take to print its version; a hung copy must not hang us.
  base::Duration VersionTimeout = std::chrono::seconds(10);

  // Installed bundle and executable.
  std::string bundlePath() const;
  std::string InstalledExe() const;
  bool Installed() const;
  // The installed copy's version from its --version; empty when unknown.
  std::string InstalledVersion() const;
};

// The default command runners.
base::Status runCmd(const std::string& program, const std::vector<std::string>& args);
base::Result<std::string> runOut(const std::string& program, const std::vector<std::string>& args,
                                 base::Duration limit);

}  // namespace pelmora::selfupdate
