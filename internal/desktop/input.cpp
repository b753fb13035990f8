#include "internal/desktop/input.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/desktop/args.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/guards.h"
#include "internal/desktop/names.h"
#include "internal/desktop/service.h"
#include "internal/desktop/tools.h"

namespace pelmora::desktop {

namespace {

using namespace std::chrono_literals;

namespace json = base::json;

// A key or click reported this long after the last real-input call still counts as ours.
constexpr base::Duration kOwnInputSlack = 300ms;

struct focusedMatch {
  std::string ref_id;
  std::string role;
  static constexpr auto kJsonFields = std::make_tuple(json::F("ref_id", &focusedMatch::ref_id),
                                                      json::F("role", &focusedMatch::role));
};
struct focusedData {
  std::vector<focusedMatch> matches;
  static constexpr auto kJsonFields = std::make_tuple(json::F("matches", &focusedData::matches));
};

// `data` of an envelope, exactly by name; none without one.
std::optional<std::string> envelopeData(const toolResult& r) {
  auto env = r.envelope();
  if (!env) return std::nullopt;
  auto it = env->find("data");
  if (it == env->end()) return std::nullopt;
  return it->second.text;
}

// The delivery a successful answer reports in data.disposition.delivery.
std::string deliveryOf(const toolResult& r) {
  auto data = envelopeData(r);
  if (!data) return {};
  auto doc = json::Document::Parse(*data);
  if (!doc) return {};
  auto disp = doc->Root().Member("disposition");
  if (!disp) return {};
  auto d = disp->Member("delivery");
  return d ? std::string(d->StringOrEmpty()) : std::string();
}

}  // namespace

Result pasteAnswer(std::string_view app, std::string_view text, std::string_view clipboard,
                   std::string_view delivery, std::string_view method) {
  std::string out;
  {
    json::Writer w(out);
    w.BeginObject();
    w.Key("version");
    w.String("2.7");
    w.Key("ok");
    w.Bool(true);
    w.Key("command");
    w.String("paste");
    w.Key("data");
    w.BeginObject();
    w.Key("app");
    w.String(app);
    w.Key("chars");
    w.Int(static_cast<int64_t>(base::text::CountRunes(text)));
    w.Key("clipboard");
    w.String(clipboard);
    w.Key("delivery");
    w.String(delivery);
    if (!method.empty()) {
      w.Key("method");
      w.String(method);
    }
    w.EndObject();
    w.EndObject();
  }
  return Result{.OK = true, .Content = {{.Type = "text", .Text = std::move(out)}}};
}

bool needsForeground(const toolResult& answer) {
  auto e = engineErrorOf(answer);
  if (!e || e->disposition.delivery != "not_delivered") return false;
  if (e->details.cause == "background_chord" ||
      e->details.cause == "exact_window_focus_unconfirmed") {
    return true;
  }
  if (focusSteal(answer)) return true;
  if (e->code != "POLICY_DENIED" || e->details.checks.empty()) return false;
  const engineErrorCheck* failed = nullptr;
  for (const auto& c : e->details.checks) {
    if (c.status != "fail") continue;
    if (failed != nullptr) return false;
    failed = &c;
  }
  return failed != nullptr && failed->check == "supported_action";
}

bool ownInput(base::TimePoint t, std::optional<base::TimePoint> from,
              std::optional<base::TimePoint> to) {
  if (!from || t < *from) return false;
  return to && t <= *to + kOwnInputSlack;
}

bool textRole(std::string_view role) {
  std::string r = lowerText(role);
  return r.find("text") != std::string::npos || r.find("search") != std::string::npos ||
         r.find("combo") != std::string::npos;
}

base::Result<toolResult> Service::sendReal(const enginePtr& p, std::string_view tool,
                                           std::string_view body, base::Duration limit) {
  base::TimePoint from = clock().Now();
  auto r = p->callTool(tool, body, limit);
  base::TimePoint to = clock().Now();
  std::lock_guard lk(ownMu);
  ownFrom = from;
  ownTo = to;
  return r;
}

Result Service::fallback(const enginePtr& e, std::string_view tool, const request& req,
                         base::Duration limit, bool promptTarget) {
  if (auto no = needGrant("physical")) return *no;
  auto p = physicalEngine(e);
  if (!p) return p.error();
  std::optional<held> h;
  heldEnd end{h};
  if (auto no = keyGate(e, *p, req, limit, h)) return *no;
  auto answer = sendReal(*p, tool, req.bodyWithout(), limit);
  if (!answer) return physicalErr(e, *p, answer.error());
  Result res = finish(e, tool, req, answer->content, answer->isError, promptTarget);
  res.Via = "physical";
  return res;
}

Result Service::focusFallback(const enginePtr& e, std::string_view tool, const request& req,
                              base::Duration limit, bool promptTarget) {
  if (auto no = needGrant("physical")) return *no;
  if (auto no = waitHuman()) return *no;
  auto p = physicalEngine(e);
  if (!p) return p.error();
  auto answer = (*p)->callTool("desktop_focus_window", req.bodyWithout(), limit);
  if (!answer) return physicalErr(e, *p, answer.error());
  Result res = finish(e, tool, req, answer->content, answer->isError, promptTarget);
  res.Via = "physical";
  return res;
}

bool Service::pasteType(const enginePtr& e, const request& req, const std::string& text,
                        base::Duration limit, Result& answer) {
  std::string find;
  {
    json::Writer w(find);
    w.BeginObject();
    if (req.windowID.empty()) {
      w.Key("app");
      w.String(req.app);
    }
    w.Key("states");
    w.BeginArray();
    w.String("focused");
    w.EndArray();
    if (!req.windowID.empty()) {
      w.Key("window_id");
      w.String(req.windowID);
    }
    w.EndObject();
  }
  auto found = e->callTool("desktop_find", find, limit);
  if (!found) {
    answer = engineErr(e, found.error());
    return true;
  }
  if (found->isError) return false;
  auto data = envelopeData(*found);
  if (!data) return false;
  auto matches = json::Decode<focusedData>(*data);
  if (!matches || matches->matches.size() != 1) return false;
  const focusedMatch& m = matches->matches.front();
  if (!textRole(m.role) || m.ref_id.empty()) return false;

  std::string body;
  {
    json::Writer w(body);
    w.BeginObject();
    w.Key("ref_id");
    w.String(m.ref_id);
    w.Key("text");
    w.String(text);
    w.EndObject();
  }
  auto typed = e->callTool("desktop_type", body, limit);
  if (!typed) {
    answer = engineErr(e, typed.error());
    return true;
  }
  if (typed->isError) {
    auto err = engineErrorOf(*typed);
    if (err && err->disposition.delivery == "not_delivered") return false;
    answer = engineFailure("desktop_type", typed->content, true);
    return true;
  }
  std::string delivery = deliveryOf(*typed);
  if (delivery.empty()) delivery = "delivered_unverified";
  answer = pasteAnswer(req.app, text, "not_used", delivery, "type");
  answer.Via = "background";
  return true;
}

}  // namespace pelmora::desktop
