// Chat files as the chat manager loads them at start-up. A chat that loads is saved and loaded
// again: once saved, a chat must come back exactly as it was and write the same file again.

#include "internal/appchat/chat.h"

#include <string>

#include "fuzz/fuzz.h"
#include "internal/appchat/store.h"
#include "internal/fsx/fsx.h"

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const appchat::store store(fuzz::ScratchDir());
  fuzz::WriteOrDie(store.path("c1"), fuzz::Text(data, size));
  auto chat = store.load("c1");
  if (!chat) return 0;
  const size_t n = chat->Items.size();
  if (chat->Have < 0 || chat->Have > static_cast<int64_t>(n)) fuzz::Broken("have out of range");
  (void)chat->summary();
  (void)chat->chars();

  if (!store.save(*chat)) fuzz::Broken("a loaded chat cannot be saved");
  auto saved = store.load("c1");
  if (!saved) fuzz::Broken("a saved chat does not load", saved.error().Text());
  if (!store.save(*saved)) fuzz::Broken("a saved chat cannot be saved again");
  auto again = store.load("c1");
  if (!again) fuzz::Broken("a chat saved twice does not load", again.error().Text());
  if (!(*again == *saved))
    fuzz::Broken("a saved chat comes back changed", appchat::encodeChat(*saved));
  auto file = fsx::ReadFile(store.path("c1"), size_t{1} << 30);
  if (!file || *file != appchat::encodeChat(*again))
    fuzz::Broken("the file is not the chat's text");
  return 0;
}
