#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timer.h"
#include "internal/link/http_client.h"

// Pairing this computer with the person's account: the service opens a pairing with a short
// code, the person confirms it in the browser, and a poll then hands out the access token (kept
// with SaveToken, token.h). Both requests go to the API base followed by their path.
namespace pelmora::link {

// The pairing code expired before the person confirmed it.
inline constexpr base::ErrorKind ErrExpired{"페어링 코드가 만료됨"};

// The answer of the pairing start; all three members are required.
struct Pairing {
  std::string Code;       // shown to the person
  std::string PollToken;  // names this pairing in the polls
  std::string VerifyURL;  // the service's confirmation page

  bool operator==(const Pairing&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("code", &Pairing::Code), base::json::F("pollToken", &Pairing::PollToken),
      base::json::F("verifyUrl", &Pairing::VerifyURL));
};

// POST <api>/app/pair/start with the empty object. Fails with the transport's error, "서버 응답
// <status>" for any status but 200 (a redirect included), the decoding error of an answer that
// is not the expected JSON (only its first 1 MiB is read), or "서버 응답에 페어링 코드가 없음"
// when a member is missing or empty.
[[nodiscard]] base::Result<Pairing> StartPairing(const base::Context& ctx, const HTTPClient& http,
                                                 std::string_view api);

// Polls POST <api>/app/pair/poll {"pollToken"} at once and then every `interval` (right away
// when a poll took longer than that) until the answer carries a token, which is returned
// whatever its status says. Status "expired" ends with ErrExpired; any failed poll (transport,
// time-out of the single request, another status, an answer that does not decode) just waits
// for the next one. The end of `ctx` ends the wait at any moment, also in the middle of a
// request, with the context's own error. The interval runs on `clock`.
[[nodiscard]] base::Result<std::string> WaitPairing(const base::Context& ctx,
                                                    const HTTPClient& http, std::string_view api,
                                                    std::string_view pollToken,
                                                    base::Duration interval,
                                                    base::Clock& clock = base::RealClock());

}  // namespace pelmora::link
