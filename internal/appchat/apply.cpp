#include "internal/appchat/apply.h"

namespace pelmora::appchat {

void Apply(std::vector<Item>& items, const agent::Event& ev) {
  if (ev.Type == "text_delta") {
    if (!items.empty() && items.back().Kind == kAssistant) {
      items.back().Text += ev.Text;
    } else {
      items.push_back(Item{.Kind = std::string(kAssistant), .Text = ev.Text});
    }
  } else if (ev.Type == "tool_start") {
    items.push_back(Item{.Kind = std::string(kTool), .Name = ev.Name, .Summary = ev.Summary});
  } else if (ev.Type == "tool_end") {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (it->Kind == kTool && !it->OK) {
        it->OK = ev.OK.value_or(false);
        break;
      }
    }
  } else if (ev.Type == "error") {
    items.push_back(Item{.Kind = std::string(kError), .Code = ev.Code, .Detail = ev.Detail});
  } else if (ev.Type == "steered") {
    items.push_back(Item{.Kind = std::string(kUser), .Text = ev.Text});
  }
}

}  // namespace pelmora::appchat
