#include "internal/ui/ui.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "internal/ui/applescript.h"

namespace pelmora::ui {

namespace {

struct Entry {
  std::string_view key, ko, en;
};

constexpr Entry kTexts[] = {
    {"title", "Pelmora Updater", "Pelmora Updater"},
    {"buttonClose", "닫기", "Close"},
};

bool stdinIsTerminal() {
  termios t{};
  return ::tcgetattr(STDIN_FILENO, &t) == 0;
}

}  // namespace

std::string T(std::string_view lang, std::string_view key) {
  for (const auto& e : kTexts) {
    if (e.key == key) return std::string(lang == kKo ? e.ko : e.en);
  }
  return std::string(key);
}

Console::Console(Lang lang, Writer out) : lang_(std::move(lang)), out_(std::move(out)) {}

void Console::Message(const std::string& text) {
  std::string line = text + "\n";
  if (out_) {
    out_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Mac::Mac(Lang lang, consts::SystemTools tools) : lang_(std::move(lang)), tools_(std::move(tools)) {}

void Mac::Message(const std::string& text) {
  std::string button = QuoteAppleScript(T(lang_, "buttonClose"));
  std::string dialog = "display dialog " + QuoteAppleScript(text) + " with title " +
                       QuoteAppleScript(T(lang_, "title")) + " buttons {" + button +
                       "} default button " + button + " with icon note";
  // Which button closed it does not matter: there is only one.
  (void)RunAppleScript(tools_, {"activate", dialog});
}

std::unique_ptr<UI> New(const Lang& lang, const consts::SystemTools& tools, Writer out) {
  if (stdinIsTerminal()) return std::make_unique<Console>(lang, std::move(out));
  return std::make_unique<Mac>(lang, tools);
}

void Notify(const consts::SystemTools& tools, const std::string& title, const std::string& text) {
  (void)RunAppleScript(tools, {"display notification " + QuoteAppleScript(text) + " with title " +
                               QuoteAppleScript(title)});
}

}  // namespace pelmora::ui
