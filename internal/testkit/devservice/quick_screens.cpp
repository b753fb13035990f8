// The service's answers for the window's screens beyond the chats: routines, the account (usage,
// profile, the preview switch and referral codes), invites, file grants and conversions. Each
// answer is one `quick` message carrying the request's `reqId`.
#include <algorithm>
#include <chrono>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/testkit/devservice/quick.h"

namespace pelmora::testkit::devservice_detail {

namespace json = base::json;

namespace {

// The referral code of the development service's account; applying it is refused as one's own.
constexpr std::string_view kOwnReferral = "PEL-DEV0";
// An invite can be used for a day.
constexpr int64_t kInviteMillis = 24 * 60 * 60 * 1000;
// Files granted for upload may be this large.
constexpr size_t kGrantMax = 1u << 20;
// A picture of one pixel: what a conversion answers (the service would convert for real).
constexpr std::string_view kPixelPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5Erk"
    "Jggg==";

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void reqIdOf(json::Writer& w, std::string_view req_id) {
  if (req_id.empty()) return;
  w.Key("reqId");
  w.String(req_id);
}

std::string failed(std::string_view kind, std::string_view req_id, std::string_view error) {
  return WrapQuick(kind, [&](json::Writer& w) {
    reqIdOf(w, req_id);
    w.Key("ok");
    w.Bool(false);
    w.Key("error");
    w.String(error);
  });
}

}  // namespace

// routine_list, routine_save {routine: {id?, name, text, target?}} and routine_delete {id}:
// {"t":"routines","reqId","routines":[…]} (and `id` of the routine saved), or `error` `bad`
// (no name or text) or `not_found`.
std::string QuickBook::routines(std::string_view kind, const json::Value& msg,
                                std::string_view req_id) {
  std::string saved;
  std::string error;
  if (kind == "routine_save") {
    auto r = msg.Member("routine");
    if (!r || !r->IsObject()) {
      error = "bad";
    } else {
      Routine in{.id = TextOf(*r, "id"),
                 .name = std::string(base::text::TrimSpace(TextOf(*r, "name"))),
                 .text = std::string(base::text::TrimSpace(TextOf(*r, "text")))};
      if (auto t = r->Member("target"); t && t->IsObject()) in.target = t->Text();
      auto at = std::find_if(routines_.begin(), routines_.end(),
                             [&](const Routine& x) { return x.id == in.id; });
      if (in.name.empty() || in.text.empty()) {
        error = "bad";
      } else if (!in.id.empty() && at == routines_.end()) {
        error = "not_found";
      } else if (at != routines_.end()) {
        *at = in;
        saved = in.id;
      } else {
        in.id = "routine-" + std::to_string(++routine_seq_);
        saved = in.id;
        routines_.push_back(std::move(in));
      }
    }
  } else if (kind == "routine_delete") {
    const std::string id = TextOf(msg, "id");
    if (std::erase_if(routines_, [&](const Routine& x) { return x.id == id; }) == 0)
      error = "not_found";
  }
  return WrapQuick("routines", [&](json::Writer& w) {
    reqIdOf(w, req_id);
    if (!error.empty()) {
      w.Key("error");
      w.String(error);
      return;
    }
    if (!saved.empty()) {
      w.Key("id");
      w.String(saved);
    }
    w.Key("routines");
    w.BeginArray();
    for (const Routine& r : routines_) {
      w.BeginObject();
      w.Key("id");
      w.String(r.id);
      w.Key("name");
      w.String(r.name);
      w.Key("text");
      w.String(r.text);
      if (!r.target.empty()) {
        w.Key("target");
        w.Raw(r.target);
      }
      w.EndObject();
    }
    w.EndArray();
  });
}

// {"t":"account","reqId","profile":{…},"usage":{…},"sendPreview":bool,"referral":{…}}: the
// figures and the profile are the service's own words, which the page shows as they are.
std::string QuickBook::account(std::string_view req_id) const {
  return WrapQuick("account", [&](json::Writer& w) {
    reqIdOf(w, req_id);
    w.Key("profile");
    w.BeginObject();
    w.Key("Name");
    w.String("Dev Person");
    w.Key("Plan");
    w.String("Free");
    w.EndObject();
    w.Key("usage");
    w.BeginObject();
    w.Key("Prompts this week");
    w.Uint(sends_);
    w.Key("Weekly limit");
    w.Int(200);
    w.EndObject();
    w.Key("sendPreview");
    w.Bool(send_preview_);
    w.Key("referral");
    w.BeginObject();
    w.Key("code");
    w.String(kOwnReferral);
    if (!referral_.empty()) {
      w.Key("applied");
      w.String(referral_);
    }
    w.EndObject();
  });
}

// account_referral {input}: {"t":"account_referral","reqId","ok":true,"code"} with the code as
// the service keeps it (trimmed, upper case), or ok false with `error`: `bad` (not 4 to 32
// letters, digits and dashes), `own` (the account's own code) or `used` (one was applied
// before).
std::string QuickBook::referral(const json::Value& msg, std::string_view req_id) {
  std::string code = base::text::ToUpperASCII(base::text::TrimSpace(TextOf(msg, "input")));
  const bool shaped =
      code.size() >= 4 && code.size() <= 32 && std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      });
  if (!shaped) return failed("account_referral", req_id, "bad");
  if (code == kOwnReferral) return failed("account_referral", req_id, "own");
  if (!referral_.empty()) return failed("account_referral", req_id, "used");
  referral_ = code;
  return WrapQuick("account_referral", [&](json::Writer& w) {
    reqIdOf(w, req_id);
    w.Key("ok");
    w.Bool(true);
    w.Key("code");
    w.String(code);
  });
}

// invite_open (the open invite, or none), invite_new (a new one; an open one is revoked),
// invite_view {code} and invite_revoke {code}: {"t":"invite","reqId","invite":{"code","url",
// "status","expiresAt"}} (no `invite` when none is open), or `error` `not_found`.
std::string QuickBook::invite(std::string_view kind, const json::Value& msg,
                              std::string_view req_id) {
  const int64_t now = nowMillis();
  for (Invite& i : invites_) {
    if (i.status == "open" && i.expires_at <= now) i.status = "expired";
  }
  auto open = std::find_if(invites_.begin(), invites_.end(),
                           [](const Invite& i) { return i.status == "open"; });
  const Invite* shown = nullptr;
  if (kind == "invite_open") {
    if (open != invites_.end()) shown = &*open;
  } else if (kind == "invite_new") {
    if (open != invites_.end()) open->status = "revoked";
    invites_.push_back(Invite{.code = "INV-" + std::to_string(++invite_seq_) + "-" +
                                      base::text::ToUpperASCII(base::NewID().substr(0, 6)),
                              .status = "open",
                              .expires_at = now + kInviteMillis});
    shown = &invites_.back();
  } else if (kind == "invite_view" || kind == "invite_revoke") {
    const std::string code = TextOf(msg, "code");
    auto at = std::find_if(invites_.begin(), invites_.end(),
                           [&](const Invite& i) { return i.code == code; });
    if (at == invites_.end()) return failed("invite", req_id, "not_found");
    if (kind == "invite_revoke" && at->status == "open") at->status = "revoked";
    shown = &*at;
  } else {
    return failed("invite", req_id, "bad");
  }
  return WrapQuick("invite", [&](json::Writer& w) {
    reqIdOf(w, req_id);
    if (!shown) return;
    w.Key("invite");
    w.BeginObject();
    w.Key("code");
    w.String(shown->code);
    w.Key("url");
    w.String(base_ + "/invite/" + shown->code);
    w.Key("status");
    w.String(shown->status);
    w.Key("expiresAt");
    w.Int(shown->expires_at);
    w.EndObject();
  });
}

bool QuickBook::UseInvite(std::string_view code) {
  for (Invite& i : invites_) {
    if (i.code == code && i.status == "open") {
      i.status = "used";
      return true;
    }
  }
  return false;
}

// file_grant {name, type, size}: {"t":"file_granted","reqId","ok":true,"fileId","url","ticket"},
// the address this service's PUT /dev/upload/<fileId> with the ticket as bearer token; a file
// over 1 MiB is refused with `too_big`, one without a name with `bad`.
std::string QuickBook::fileGrant(const json::Value& msg, std::string_view req_id) {
  auto size = msg.Member("size");
  const uint64_t bytes = size ? size->Uint().value_or(0) : 0;
  if (TextOf(msg, "name").empty()) return failed("file_granted", req_id, "bad");
  if (bytes > kGrantMax) return failed("file_granted", req_id, "too_big");
  const std::string id = "file-" + std::to_string(++file_seq_);
  const std::string ticket = "ticket-" + base::NewID();
  grants_[id] = Grant{.ticket = ticket, .size = static_cast<size_t>(bytes)};
  return WrapQuick("file_granted", [&](json::Writer& w) {
    reqIdOf(w, req_id);
    w.Key("ok");
    w.Bool(true);
    w.Key("fileId");
    w.String(id);
    w.Key("url");
    w.String(base_ + "/dev/upload/" + id);
    w.Key("ticket");
    w.String(ticket);
  });
}

std::pair<int, std::string> QuickBook::Upload(std::string_view file_id,
                                              std::string_view authorization, size_t size) {
  auto it = grants_.find(file_id);
  if (it == grants_.end()) return {404, "no such file"};
  if (authorization != "Bearer " + it->second.ticket) return {403, "wrong ticket"};
  if (it->second.uploaded) return {409, "uploaded before"};
  it->second.uploaded = true;
  return {200, std::to_string(size) + " bytes of " + std::string(file_id)};
}

// chat_convert {name, type, data}: {"t":"chat_converted","reqId","ok":true,"type":"image/png",
// "data"}; without data, ok false with `bad`. This service does not convert: every file
// becomes the same small picture.
std::string QuickBook::convert(const json::Value& msg, std::string_view req_id) const {
  if (TextOf(msg, "data").empty()) return failed("chat_converted", req_id, "bad");
  return WrapQuick("chat_converted", [&](json::Writer& w) {
    reqIdOf(w, req_id);
    w.Key("ok");
    w.Bool(true);
    w.Key("type");
    w.String("image/png");
    w.Key("data");
    w.String(kPixelPNG);
  });
}

}  // namespace pelmora::testkit::devservice_detail
