#include "internal/testkit/env.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>

namespace pelmora::testkit {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = ::getenv(name_.c_str())) old_ = v;
  apply(value);
}

ScopedEnv::~ScopedEnv() { apply(old_); }

void ScopedEnv::apply(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  if (name_ == "TZ") ::tzset();
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

}  // namespace pelmora::testkit
