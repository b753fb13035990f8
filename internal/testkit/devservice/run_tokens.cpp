#include "internal/testkit/devservice/run_tokens.h"

#include <optional>
#include <tuple>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/random.h"

namespace pelmora::testkit::devservice_detail {

namespace json = base::json;

namespace {

struct TokenRequest {
  std::string run_id;
  std::vector<std::string> active;
  std::string chat;
  json::Raw files;
  json::Raw target;
  std::string engine;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("runId", &TokenRequest::run_id), json::F("active", &TokenRequest::active),
      json::F("chat", &TokenRequest::chat), json::F("files", &TokenRequest::files),
      json::F("target", &TokenRequest::target), json::F("engine", &TokenRequest::engine));
};

struct GrantAck {
  std::string t = "run_token_ack", run_id;
  bool ok = true;
  std::string token, mcp_url, memo;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("t", &GrantAck::t), json::F("runId", &GrantAck::run_id),
                      json::F("ok", &GrantAck::ok), json::F("token", &GrantAck::token),
                      json::F("mcpUrl", &GrantAck::mcp_url), json::F("memo", &GrantAck::memo));
};

struct RefusalAck {
  std::string t = "run_token_ack", run_id;
  bool ok = false;
  std::string error;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("t", &RefusalAck::t), json::F("runId", &RefusalAck::run_id),
      json::F("ok", &RefusalAck::ok), json::F("error", &RefusalAck::error, json::kOmitEmpty));
};

struct EndMessage {
  std::string run_id;
  json::Raw usage;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("runId", &EndMessage::run_id), json::F("usage", &EndMessage::usage));
};

struct DelMessage {
  std::string chat_id;
  static constexpr auto kJsonFields = std::make_tuple(json::F("chatId", &DelMessage::chat_id));
};

}  // namespace

RunBook::Outcome RunBook::Token(size_t conn, std::string_view message, std::string_view mcp,
                                std::string_view memo, bool answer) {
  TokenRequest req;
  (void)json::DecodeInto(message, req);
  DevRunToken rec{.conn = conn,
                  .run_id = req.run_id,
                  .active = req.active,
                  .chat = req.chat,
                  .files = req.files.text,
                  .target = req.target.text,
                  .engine = req.engine};

  if (!answer) {
    tokens_.push_back(std::move(rec));
    return Outcome{.note = "not answered (stalled)"};
  }
  RunTokenScript script;
  if (!scripts_.empty()) {
    script = std::move(scripts_.front());
    scripts_.pop_front();
  }
  const std::string runId = script.run_id.empty() ? req.run_id : script.run_id;
  Outcome out;
  const int times = script.twice ? 2 : 1;
  switch (script.reply) {
    case RunTokenScript::Reply::kGrant:
      for (int i = 0; i < times; ++i) {
        std::string token = script.token.empty() ? "rt-" + base::NewID() : script.token;
        rec.tokens.push_back(token);
        out.answers.push_back({json::Encode(GrantAck{.run_id = runId,
                                                     .token = std::move(token),
                                                     .mcp_url = std::string(mcp),
                                                     .memo = std::string(memo)}),
                               script.delay});
      }
      out.note = "granted";
      break;
    case RunTokenScript::Reply::kRefuse:
      for (int i = 0; i < times; ++i) {
        out.answers.push_back(
            {json::Encode(RefusalAck{.run_id = runId, .error = script.error}), script.delay});
      }
      out.note = "refused" + (script.error.empty() ? std::string() : ": " + script.error);
      break;
    case RunTokenScript::Reply::kNone:
      out.note = "not answered";
      break;
  }
  if (!out.answers.empty() && script.delay > Duration::zero()) out.note += " later";
  if (times == 2 && !out.answers.empty()) out.note += ", twice";
  if (runId != req.run_id) out.note += ", for another run";
  tokens_.push_back(std::move(rec));
  return out;
}

std::string RunBook::End(size_t conn, std::string_view message) {
  EndMessage m;
  (void)json::DecodeInto(message, m);
  ends_.push_back({.conn = conn, .run_id = m.run_id, .usage = m.usage.text});
  return m.usage.empty() ? "without usage" : "with usage";
}

std::string RunBook::Del(size_t conn, std::string_view message) {
  DelMessage m;
  (void)json::DecodeInto(message, m);
  dels_.push_back({.conn = conn, .chat_id = m.chat_id});
  return "recorded";
}

}  // namespace pelmora::testkit::devservice_detail
