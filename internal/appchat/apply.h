#pragma once

#include <vector>

#include "internal/agent/event.h"
#include "internal/appchat/item.h"

namespace pelmora::appchat {

// Folds one run event into a chat's items, in place. The list only grows: a text delta goes on
// the reply at the end (or starts one), a tool step or an error is appended, a tool step's end
// sets the newest open step's outcome (false when the event has none), and `steered` appends the
// person's own prompt (its images are put on it by the caller). Any other event, `done`
// included, changes nothing. Nothing is copied but the event's texts.
void Apply(std::vector<Item>& items, const agent::Event& ev);

}  // namespace pelmora::appchat
