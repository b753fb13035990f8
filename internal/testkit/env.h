#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace pelmora::testkit {

// Sets (or, with nullopt, unsets) an environment variable of this process for the life of the
// object, then restores the old value. Children started meanwhile inherit it. Changing the
// environment is not thread-safe: use it only while the test runs no other threads.
// Setting TZ also re-reads the time zone (tzset).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value);
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the process's file-creation mask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace pelmora::testkit
