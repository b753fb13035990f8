#include "internal/link/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/task_group.h"
#include "internal/testkit/devservice/devservice.h"

namespace pelmora::link {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;
using testkit::HttpAnswer;

constexpr auto kPoll = 5ms;  // fast polls: these tests wait on the service's records, not on time
constexpr size_t kOneMiB = 1 << 20;

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.Start()); }

  std::string api() const { return svc_.BaseURL(); }

  // Polls on a task of its own until the wait ends.
  void StartWaiting(std::string pollToken, HTTPClient http = NewHTTP()) {
    tasks_.Go([this, pollToken, http] {
      result_.emplace(WaitPairing(base::Context::Background(), http, api(), pollToken, kPoll));
    });
  }
  base::Result<std::string> Waited() {
    tasks_.Wait();
    return *result_;
  }

  testkit::DevService svc_;
  base::TaskGroup tasks_;
  std::optional<base::Result<std::string>> result_;
};

TEST_F(PairingTest, AFullPairingStartsPollsAndHandsOutTheToken) {
  auto p = StartPairing(base::Context::Background(), NewHTTP(), api());
  ASSERT_TRUE(p) << base::ErrorText(p);
  auto dev = svc_.Pairings();
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(*p, (Pairing{dev[0].code, dev[0].poll_token, dev[0].verify_url}));
  EXPECT_EQ(p->VerifyURL, api() + "/pair/" + p->Code);

  StartWaiting(p->PollToken);
  ASSERT_EQ(svc_.WaitForRequests("/app/pair/poll", 3).size(), 3u);  // still pending
  ASSERT_TRUE(svc_.ConfirmPairing(p->Code));
  auto token = Waited();
  ASSERT_TRUE(token) << base::ErrorText(token);
  dev = svc_.Pairings();
  EXPECT_EQ(*token, dev[0].token);

  // What the service received: one start, then polls up to the one that carried the token.
  auto reqs = svc_.Requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(dev[0].polls, reqs.size() - 1);
  const std::string host = "127.0.0.1:" + std::to_string(svc_.Port());
  for (size_t i = 0; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, i == 0 ? "/app/pair/start" : "/app/pair/poll");
    EXPECT_EQ(r.body, i == 0 ? "{}" : R"({"pollToken":")" + p->PollToken + R"("})");
    EXPECT_THAT(r.headers, ElementsAre(Pair("Host", host), Pair("Content-Type", "application/json"),
                                       Pair("Content-Length", std::to_string(r.body.size()))));
  }
}

TEST_F(PairingTest, StartAnswers) {
  const std::string good = R"({"code":"K7QM-3XPA","pollToken":"pt","verifyUrl":"https://v/x"})";
  // A valid answer, then white space to well past 1 MiB, then what would spoil it.
  const std::string cutToGood = good + std::string(kOneMiB, ' ') + "not JSON";
  // A string that runs past the first 1 MiB.
  const std::string cutShort =
      R"({"code":"K","pollToken":"P","verifyUrl":")" + std::string(kOneMiB, 'v') + R"("})";
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::optional<Pairing> want;
    std::string error;                      // exact text, when set
    const base::ErrorKind* kind = nullptr;  // or the kind of the error
  };
  const Pairing k7{"K7QM-3XPA", "pt", "https://v/x"};
  const std::string missing = "서버 응답에 페어링 코드가 없음";
  const Case cases[] = {
      {"complete", HttpAnswer::Json(200, good), k7},
      {"names in any case, others ignored",
       HttpAnswer::Json(200, R"({"CODE":"K7QM-3XPA","polltoken":"pt","VerifyURL":"https://v/x",)"
                             R"("extra":[1,{"a":null}]})"),
       k7},
      {"decoded from its first MiB", HttpAnswer::Json(200, cutToGood), k7},
      {"empty verifyUrl", HttpAnswer::Json(200, R"({"code":"C","pollToken":"P","verifyUrl":""})"),
       std::nullopt, missing},
      {"no code", HttpAnswer::Json(200, R"({"pollToken":"P","verifyUrl":"V"})"), std::nullopt,
       missing},
      {"null members", HttpAnswer::Json(200, R"({"code":null,"pollToken":"P","verifyUrl":"V"})"),
       std::nullopt, missing},
      {"empty object", HttpAnswer::Json(200, "{}"), std::nullopt, missing},
      {"null", HttpAnswer::Json(200, "null"), std::nullopt, missing},
      {"server error", HttpAnswer::Json(500, good), std::nullopt, "서버 응답 500"},
      {"created is not 200", HttpAnswer::Json(201, good), std::nullopt, "서버 응답 201"},
      {"redirect", HttpAnswer::Redirect(302, api() + "/app/pair/start"), std::nullopt,
       "서버 응답 302"},
      {"not JSON", HttpAnswer::Text(200, "<html>hi</html>"), std::nullopt, "",
       &base::json::kSyntaxError},
      {"empty body", HttpAnswer::Json(200, ""), std::nullopt, "", &base::json::kSyntaxError},
      {"JSON past the first MiB", HttpAnswer::Json(200, cutShort), std::nullopt, "",
       &base::json::kSyntaxError},
      {"wrong type", HttpAnswer::Json(200, R"({"code":7,"pollToken":"P","verifyUrl":"V"})"),
       std::nullopt, "", &base::json::kTypeError},
  };
  for (const Case& c : cases) {
    svc_.Script("/app/pair/start", c.answer);
    auto p = StartPairing(base::Context::Background(), NewHTTP(), api());
    if (c.want) {
      ASSERT_TRUE(p) << c.name << ": " << base::ErrorText(p);
      EXPECT_EQ(*p, *c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(p) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(p.error().Text(), c.error) << c.name;
    }
    if (c.kind) {
      EXPECT_TRUE(p.error().Is(*c.kind)) << c.name << ": " << p.error().Text();
    }
  }
  // Every answer was scripted: the service itself never opened a pairing, and the redirect was
  // not followed.
  EXPECT_TRUE(svc_.Pairings().empty());
  EXPECT_EQ(svc_.Requests().size(), std::size(cases));
}

TEST_F(PairingTest, StartFailsOnTransportErrorsAndTheTimeLimit) {
  HttpAnswer slow = HttpAnswer::Json(200, "{}");
  slow.delay_head = 1h;
  svc_.Script("/app/pair/start", slow);
  auto p = StartPairing(base::Context::Background(), HTTPClient(200ms), api());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "Post \"" + api() + "/app/pair/start\": no complete answer within 200ms");

  HttpAnswer drop;
  drop.drop = true;
  svc_.Script("/app/pair/start", drop);
  p = StartPairing(base::Context::Background(), NewHTTP(), api());
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Text(), StartsWith("Post \"" + api() + "/app/pair/start\": read: "));
}

TEST_F(PairingTest, AnExpiredCodeEndsTheWait) {
  auto p = StartPairing(base::Context::Background(), NewHTTP(), api());
  ASSERT_TRUE(p) << base::ErrorText(p);
  StartWaiting(p->PollToken);
  ASSERT_EQ(svc_.WaitForRequests("/app/pair/poll", 2).size(), 2u);
  ASSERT_TRUE(svc_.ExpirePairing(p->Code));
  auto token = Waited();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(ErrExpired));
  EXPECT_EQ(token.error().Text(), "페어링 코드가 만료됨");
  // The poll that saw "expired" was the last.
  EXPECT_EQ(svc_.Requests().back().path, "/app/pair/poll");
  EXPECT_EQ(svc_.Pairings()[0].polls, svc_.Requests().size() - 1);
}

TEST_F(PairingTest, ATokenCompletesThePairingWhateverTheStatusSays) {
  svc_.Script("/app/pair/poll", HttpAnswer::Json(200, R"({"status":"expired","token":"tok-1"})"));
  StartWaiting("pt");
  auto token = Waited();
  ASSERT_TRUE(token) << base::ErrorText(token);
  EXPECT_EQ(*token, "tok-1");
  EXPECT_EQ(svc_.Requests().size(), 1u);
}

TEST_F(PairingTest, EveryOtherAnswerLeadsToAnotherPoll) {
  auto p = StartPairing(base::Context::Background(), NewHTTP(), api());
  ASSERT_TRUE(p) << base::ErrorText(p);
  HttpAnswer drop;
  drop.drop = true;
  HttpAnswer slow = HttpAnswer::Json(200, R"({"token":"too-late"})");
  slow.delay_head = 1h;
  const HttpAnswer failures[] = {
      HttpAnswer::Json(500, R"({"token":"not-on-500"})"),
      drop,  // the network fails
      HttpAnswer::Text(200, "<html>not JSON</html>"),
      HttpAnswer::Json(200, R"({"status":"pending","token":)"),  // cut off
      HttpAnswer::Redirect(302, api() + "/elsewhere"),
      HttpAnswer::Json(200, R"({"status":"pending"})"),
      HttpAnswer::Json(200, R"({"status":"confirmed","token":""})"),
      HttpAnswer::Json(200, R"({"status":"EXPIRED"})"),  // only "expired" itself expires
      HttpAnswer::Json(200, "{}"),
      HttpAnswer::Json(200, R"({"token":5})"),
      HttpAnswer::Json(404, R"({"error":"unknown pollToken"})"),
      slow,  // this one request's own time limit
  };
  for (const HttpAnswer& a : failures) svc_.Script("/app/pair/poll", a);
  // Confirmed already: once the scripts are used up, the service's own answer has the token.
  ASSERT_TRUE(svc_.ConfirmPairing(p->Code));
  StartWaiting(p->PollToken, HTTPClient(300ms));
  auto token = Waited();
  ASSERT_TRUE(token) << base::ErrorText(token);
  EXPECT_EQ(*token, svc_.Pairings()[0].token);
  EXPECT_EQ(svc_.WaitForRequests("/app/pair/poll", 100, 0s).size(), std::size(failures) + 1);
  EXPECT_TRUE(svc_.WaitForRequests("/elsewhere", 1, 0s).empty());
}

TEST_F(PairingTest, PairingsWaitSideBySide) {
  constexpr size_t kN = 3;
  std::vector<Pairing> ps;
  for (size_t i = 0; i < kN; ++i) {
    auto p = StartPairing(base::Context::Background(), NewHTTP(), api());
    ASSERT_TRUE(p) << base::ErrorText(p);
    ps.push_back(*p);
  }
  std::vector<std::optional<base::Result<std::string>>> got(kN);
  base::TaskGroup waiters;
  for (size_t i = 0; i < kN; ++i) {
    waiters.Go([&, i] {
      got[i].emplace(
          WaitPairing(base::Context::Background(), NewHTTP(), api(), ps[i].PollToken, kPoll));
    });
  }
  ASSERT_EQ(svc_.WaitForRequests("/app/pair/poll", 2 * kN).size(), 2 * kN);
  for (size_t i = kN; i-- > 0;) ASSERT_TRUE(svc_.ConfirmPairing(ps[i].Code));
  waiters.Wait();
  auto dev = svc_.Pairings();
  for (size_t i = 0; i < kN; ++i) {
    ASSERT_TRUE(*got[i]) << base::ErrorText(*got[i]);
    EXPECT_EQ(**got[i], dev[i].token);
  }
}

}  // namespace
}  // namespace pelmora::link
