// Property lists (the output of `hdiutil info -plist`) and the invite codes in disk image names.
// The first line is also a file name to read a code from.

#include "internal/installcode/plist.h"

#include <string>

#include "fuzz/fuzz.h"
#include "internal/installcode/installcode.h"

using namespace pelmora;

namespace {

// A code is two groups of four symbols (upper-case letters but I and O, digits 2 to 9).
void CheckCode(const std::optional<std::string>& code) {
  if (!code) return;
  auto symbol = [](char c) {
    return (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O') || (c >= '2' && c <= '9');
  };
  bool ok = code->size() == 9 && (*code)[4] == '-';
  for (size_t i = 0; ok && i < code->size(); ++i) ok = i == 4 || symbol((*code)[i]);
  if (!ok) fuzz::Broken("a code of the wrong form", *code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)installcode::parseRoot(text);
  (void)installcode::parseImages(text);
  CheckCode(installcode::FromHdiutil(text, "/Volumes/Pelmora/Pelmora.app/Contents/MacOS/app"));
  CheckCode(installcode::FromHdiutil(text, ""));
  std::string_view rest = text;
  CheckCode(installcode::FromName(fuzz::TakeLine(rest)));
  return 0;
}

void pelmora::fuzz::Generated(const Run& run) {
  // Nesting deep enough to overflow the stack when the values are freed.
  for (auto [open, close] :
       {std::pair{"<array>", "</array>"}, std::pair{"<dict><key>k</key>", "</dict>"}}) {
    std::string xml = "<plist>";
    for (int i = 0; i < 200000; ++i) xml += open;
    for (int i = 0; i < 200000; ++i) xml += close;
    run(xml + "</plist>");
  }
}
