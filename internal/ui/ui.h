#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/consts/consts.h"
#include "internal/ui/lang.h"

// The two plainest ways of telling the person something outside the window: a message (a line
// on the terminal, or a system dialog when there is no terminal) and a system notification.
namespace pelmora::ui {

// Where a console message goes: standard output.
using Writer = std::function<void(std::string_view)>;

// A message sink. Nothing here reports an error: a message that cannot be shown is not shown.
class UI {
 public:
  virtual ~UI() = default;
  // Shows one text; returns when it has been shown (a dialog: when the person closed it).
  virtual void Message(const std::string& text) = 0;
  // Ends the use of the sink (neither form holds anything).
  virtual void Close() = 0;
};

// Writes each message and a line feed to standard output (`out`, or the process's own when
// it is empty).
class Console final : public UI {
 public:
  Console(Lang lang, Writer out);
  void Message(const std::string& text) override;
  void Close() override {}

 private:
  Lang lang_;
  Writer out_;
};

// Shows each message in a system dialog with one close button, through osascript.
class Mac final : public UI {
 public:
  Mac(Lang lang, consts::SystemTools tools);
  void Message(const std::string& text) override;
  void Close() override {}

 private:
  Lang lang_;
  consts::SystemTools tools_;
};

// The console form when standard input is a terminal, else the dialog form.
std::unique_ptr<UI> New(const Lang& lang, const consts::SystemTools& tools = consts::Tools(),
                        Writer out = {});

// Posts a system notification through osascript and returns when osascript has ended; its
// outcome is ignored.
void Notify(const consts::SystemTools& tools, const std::string& title, const std::string& text);

// One text of this component's table: Korean when lang is exactly "ko", else English; a key
// not in the table gives the key itself.
std::string T(std::string_view lang, std::string_view key);

}  // namespace pelmora::ui
