#pragma once

#include "internal/appchat/item.h"

// The written form of items, shared by json::Writer and SizeCounter (json_size.h) so that the
// size of a chat file is known exactly before it is written.
namespace pelmora::appchat {

template <class W>
void writeAttachMeta(W& w, const AttachMeta& a) {
  w.BeginObject();
  w.Key("id");
  w.String(a.ID);
  w.Key("name");
  w.String(a.Name);
  w.Key("type");
  w.String(a.Type);
  w.Key("size");
  w.Int(a.Size);
  w.Key("width");
  w.Int(a.Width);
  w.Key("height");
  w.Int(a.Height);
  w.EndObject();
}

template <class W>
void writeItem(W& w, const Item& item) {
  w.BeginObject();
  w.Key("kind");
  w.String(item.Kind);
  if (item.Kind == kUser || item.Kind == kAssistant) {
    w.Key("text");
    w.String(item.Text);
    if (!item.Attachments.empty()) {
      w.Key("attachments");
      w.BeginArray();
      for (const AttachMeta& a : item.Attachments) writeAttachMeta(w, a);
      w.EndArray();
    }
  } else if (item.Kind == kTool) {
    w.Key("name");
    w.String(item.Name);
    w.Key("summary");
    w.String(item.Summary);
    w.Key("ok");
    if (item.OK) {
      w.Bool(*item.OK);
    } else {
      w.Null();
    }
  } else if (item.Kind == kError) {
    w.Key("code");
    w.String(item.Code);
    if (!item.Detail.empty()) {
      w.Key("detail");
      w.String(item.Detail);
    }
  }
  w.EndObject();
}

}  // namespace pelmora::appchat
