#pragma once

#include "internal/appchat/item.h"

// The written form of items, put out through JsonOut or counted by SizeCounter (json_size.h),
// so that the size of a large item is known exactly before it is written.
namespace pelmora::appchat {

template <class W>
void writeAttachMeta(W& w, const AttachMeta& a) {
  w.lit(R"({"id":)");
  w.str(a.ID);
  w.lit(R"(,"name":)");
  w.str(a.Name);
  w.lit(R"(,"type":)");
  w.str(a.Type);
  w.lit(R"(,"size":)");
  w.num(a.Size);
  w.lit(R"(,"width":)");
  w.num(a.Width);
  w.lit(R"(,"height":)");
  w.num(a.Height);
  w.lit("}");
}

template <class W>
void writeItem(W& w, const Item& item) {
  w.lit(R"({"kind":)");
  w.str(item.Kind);
  if (item.Kind == kUser || item.Kind == kAssistant) {
    w.lit(R"(,"text":)");
    w.str(item.Text);
    if (!item.Attachments.empty()) {
      w.lit(R"(,"attachments":[)");
      bool first = true;
      for (const AttachMeta& a : item.Attachments) {
        if (!first) w.lit(",");
        first = false;
        writeAttachMeta(w, a);
      }
      w.lit("]");
    }
  } else if (item.Kind == kTool) {
    w.lit(R"(,"name":)");
    w.str(item.Name);
    w.lit(R"(,"summary":)");
    w.str(item.Summary);
    w.lit(!item.OK ? R"(,"ok":null)" : *item.OK ? R"(,"ok":true)" : R"(,"ok":false)");
  } else if (item.Kind == kError) {
    w.lit(R"(,"code":)");
    w.str(item.Code);
    if (!item.Detail.empty()) {
      w.lit(R"(,"detail":)");
      w.str(item.Detail);
    }
  }
  w.lit("}");
}

}  // namespace pelmora::appchat
