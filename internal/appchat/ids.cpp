#include "internal/appchat/ids.h"

#include <re2/re2.h>

namespace pelmora::appchat {

bool ValidID(std::string_view id) {
  static const LazyRE2 kID = {"^[A-Za-z0-9_-]{1,64}$"};
  return RE2::FullMatch(id, *kID);
}

}  // namespace pelmora::appchat
