#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pelmora::cmd {

// One text of the app core's table in the person's language ("ko" or "en"; any other language
// reads the English table). A missing key gives an empty text. With values, every "%s" takes the
// next value and "%%" gives "%"; the values are never read as a format, so outside text cannot
// change the output's shape. With no values the text is returned as it stands.
std::string t(std::string_view lang, std::string_view key);
std::string t(std::string_view lang, std::string_view key,
              std::initializer_list<std::string_view> values);

}  // namespace pelmora::cmd
