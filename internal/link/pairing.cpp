#include "internal/link/pairing.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace pelmora::link {

namespace {

constexpr base::Duration kDefaultInterval = std::chrono::seconds(2);

struct PollRequest {
  std::string PollToken;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("pollToken", &PollRequest::PollToken));
};

struct PollAnswer {
  std::string Status;
  std::string Token;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("status", &PollAnswer::Status),
                                                      base::json::F("token", &PollAnswer::Token));
};

// Posts `body` as JSON and decodes a 200 answer into `out`. Only the first 1 MiB of an answer
// is read, and that is what gets decoded: a longer answer fails only when its JSON runs past it.
template <class T>
base::Status postJSON(const base::Context& ctx, const HTTPClient& http, const std::string& url,
                      std::string_view body, T& out) {
  auto answer = http.Post(ctx, url, "application/json", body, kMaxAnswerBody);
  if (!answer) return base::Fail(answer.error());
  if (answer->status != 200) return base::Fail(fmt::format("서버 응답 {}", answer->status));
  return base::json::DecodeInto(answer->body, out);
}

}  // namespace

base::Result<Pairing> StartPairing(const base::Context& ctx, const HTTPClient& http,
                                   std::string_view api) {
  Pairing p;
  if (auto st = postJSON(ctx, http, std::string(api) + "/app/pair/start", "{}", p); !st) {
    return base::Fail(st.error());
  }
  if (p.Code.empty() || p.PollToken.empty() || p.VerifyURL.empty()) {
    return base::Fail("서버 응답에 페어링 코드가 없음");
  }
  return p;
}

base::Result<std::string> WaitPairing(const base::Context& ctx, const HTTPClient& http,
                                      std::string_view api, std::string_view pollToken,
                                      base::Duration interval, base::Clock& clock) {
  if (interval <= base::Duration::zero()) interval = kDefaultInterval;
  const std::string url = std::string(api) + "/app/pair/poll";
  const std::string body = base::json::Encode(PollRequest{std::string(pollToken)});
  // Ticks fall on the start plus whole intervals; like a ticker that holds one missed tick, a
  // poll that overran a tick is followed by the next one at once.
  base::TimePoint tick = clock.Now() + interval;
  for (;;) {
    PollAnswer a;
    if (auto st = postJSON(ctx, http, url, body, a); st) {
      if (!a.Token.empty()) return a.Token;
      if (a.Status == "expired") return base::Fail(ErrExpired);
    } else if (auto err = ctx.Err()) {
      return base::Fail(*err);
    }
    base::TimePoint now = clock.Now();
    if (now < tick && !clock.Sleep(ctx, tick - now)) {
      return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled)));
    }
    // The next tick after the one just taken; ticks missed while a poll ran are not made up.
    now = clock.Now();
    do {
      tick += interval;
    } while (tick <= now);
  }
}

}  // namespace pelmora::link
