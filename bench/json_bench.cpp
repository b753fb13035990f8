// Speed of the JSON writer and reader on the documents the app handles: a large chat file
// (thousands of prompts, replies and tool steps, Korean text with escapes) and one 20 MiB
// service message with a single big string member.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace {

namespace json = pelmora::base::json;

struct Item {
  std::string kind;
  std::string text;
  std::string name;
  std::string summary;
  std::optional<bool> ok;
  std::string code;
  std::string detail;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("kind", &Item::kind), json::F("text", &Item::text, json::kOmitEmpty),
                      json::F("name", &Item::name, json::kOmitEmpty),
                      json::F("summary", &Item::summary, json::kOmitEmpty),
                      json::F("ok", &Item::ok), json::F("code", &Item::code, json::kOmitEmpty),
                      json::F("detail", &Item::detail, json::kOmitEmpty));
};

struct Chat {
  std::string id;
  std::string title;
  int64_t updated = 0;
  std::string engine;
  std::vector<Item> items;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("id", &Chat::id), json::F("title", &Chat::title), json::F("updated", &Chat::updated),
      json::F("engine", &Chat::engine), json::F("items", &Chat::items));
};

struct Message {
  std::string t;
  std::string chat_id;
  std::string text;
  int64_t rev = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("t", &Message::t), json::F("chatId", &Message::chat_id),
                      json::F("text", &Message::text), json::F("rev", &Message::rev));
};

const char* const kUserTexts[] = {
    "이 폴더의 \"README.md\"를 읽고 요약해 줘.\n특히 <설치> & <실행> 부분을 자세히.",
    "Can you fix the failing test in src/app_test.cpp? It says: expected 3, got 4",
    "그리고 로그 파일에서 error 가 나온 줄만\t보여줘 😀",
};
const char* const kReplyTexts[] = {
    "README.md 를 읽었습니다. 요약하면 다음과 같습니다:\n\n1. 설치: `npm install` 후 "
    "`npm run build`\n2. 실행: `./run.sh --port 8080`\n\n주의: \"config.json\" 의 <host> "
    "값을 먼저 바꿔야 합니다. 경로는 C:\\Users\\me 가 아니라 /home/me 입니다.",
    "The test compares the size of the list after `push_back` & `erase`; the off-by-one "
    "comes from the loop bound (i <= n). I changed it to i < n and the test passes now.",
    "로그에서 error 가 들어간 줄은 모두 12줄입니다. 대부분 \"connection reset\" 이고, 두 "
    "줄은 timeout 입니다.\r\n다시 시도할까요?",
};

Chat MakeChat(size_t target_bytes) {
  Chat chat;
  chat.id = "Qm9vbGVhbkNoYXRJZDAx";
  chat.title = "README 요약과 테스트 수정";
  chat.updated = 1767225600000;
  chat.engine = "claude";
  size_t bytes = 0;
  for (size_t i = 0; bytes < target_bytes; ++i) {
    Item item;
    switch (i % 4) {
      case 0:
        item.kind = "user";
        item.text = kUserTexts[i / 4 % 3];
        break;
      case 1:
      case 3:
        item.kind = "assistant";
        for (int k = 0; k < 4; ++k) item.text += kReplyTexts[(i + k) % 3];
        break;
      case 2:
        item.kind = "tool";
        item.name = "desktop_click";
        item.summary = "\"저장\" 버튼 누르는 중";
        item.ok = i % 8 != 2;
        break;
    }
    bytes += item.text.size() + item.name.size() + item.summary.size() + 40;
    chat.items.push_back(std::move(item));
  }
  return chat;
}

const std::string& ChatText() {
  static const std::string text = json::Encode(MakeChat(10 << 20));
  return text;
}

// A 20 MiB message: state.range(0) 0 holds Korean text with quotes, tags and line breaks
// (an escape every few dozen bytes), 1 plain Base64-like text (no escapes).
Message MakeBigMessage(bool plain) {
  Message m;
  m.t = "quick";
  m.chat_id = "c1";
  m.rev = 7;
  const std::string piece =
      plain ? "iVBORw0KGgoAAAANSUhEUgAAAoAAAAHgCAYAAAA10dzkAAAgAElEQVR4nOy9d5hc1ZX"
            : "첨부한 화면의 글자를 그대로 옮깁니다. \"Hello\" <b>world</b>\n";
  // Sized so that the encoded message, escapes included, is just under 20 MiB.
  const size_t encoded_piece = json::Encode(piece).size() - 2;
  while ((m.text.size() + piece.size()) / piece.size() * encoded_piece < (20u << 20) - 200) {
    m.text += piece;
  }
  return m;
}

const std::string& BigMessageText(bool plain) {
  static const std::string texts[2] = {json::Encode(MakeBigMessage(false)),
                                       json::Encode(MakeBigMessage(true))};
  return texts[plain ? 1 : 0];
}

void BM_WriteChat(benchmark::State& state) {
  const Chat chat = MakeChat(10 << 20);
  size_t size = 0;
  for (auto _ : state) {
    std::string out = json::Encode(chat);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["doc_MB"] = static_cast<double>(size) / 1e6;
  state.counters["items"] = static_cast<double>(chat.items.size());
}
BENCHMARK(BM_WriteChat)->Unit(benchmark::kMillisecond);

// The writer alone: the output buffer keeps its memory between runs, so no page is faulted in.
void BM_WriteChatReusedBuffer(benchmark::State& state) {
  const Chat chat = MakeChat(10 << 20);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    json::Write(w, chat);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteChatReusedBuffer)->Unit(benchmark::kMillisecond);

void BM_ReadChat(benchmark::State& state) {
  const std::string& text = ChatText();
  for (auto _ : state) {
    auto chat = json::Decode<Chat>(text);
    if (!chat) state.SkipWithError(chat.error().Text().c_str());
    benchmark::DoNotOptimize(chat->items.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadChat)->Unit(benchmark::kMillisecond);

// The parse alone, for comparison with the record decode above.
void BM_ParseChatDocument(benchmark::State& state) {
  const std::string& text = ChatText();
  for (auto _ : state) {
    auto doc = json::Document::Parse(text);
    if (!doc) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc->Root().IsObject());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseChatDocument)->Unit(benchmark::kMillisecond);

void BM_DecodeBigMessage(benchmark::State& state) {
  const std::string& text = BigMessageText(state.range(0) != 0);
  for (auto _ : state) {
    auto m = json::Decode<Message>(text);
    if (!m) state.SkipWithError(m.error().Text().c_str());
    benchmark::DoNotOptimize(m->text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_DecodeBigMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Looking at the kind of a big message before choosing its record.
void BM_PeekBigMessage(benchmark::State& state) {
  const std::string& text = BigMessageText(state.range(0) != 0);
  for (auto _ : state) {
    auto doc = json::Document::Parse(text);
    if (!doc) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc->Root().Member("t")->StringOrEmpty().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PeekBigMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteBigMessage(benchmark::State& state) {
  const Message m = MakeBigMessage(state.range(0) != 0);
  size_t size = 0;
  for (auto _ : state) {
    std::string out = json::Encode(m);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteBigMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Many small lines, as an engine prints them: the thread's parser is reused from line to line.
struct Line {
  std::string type;
  std::string subtype;
  std::string session_id;
  json::Raw message;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("type", &Line::type), json::F("subtype", &Line::subtype),
                      json::F("session_id", &Line::session_id), json::F("message", &Line::message));
};

void BM_DecodeSmallLines(benchmark::State& state) {
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string text = std::string(kReplyTexts[i % 3]).substr(0, 40 + i % 200);
    lines.push_back(
        R"({"type":"assistant","session_id":"5f0c6a1e-3b7d-4c2e-9a41-0d6f1b2c3e4f",)"
        R"("message":{"id":"msg_01","role":"assistant","content":[{"type":"text","text":)" +
        json::Encode(text) + R"(}],"usage":{"input_tokens":12,"output_tokens":)" +
        std::to_string(i) + "}},\"parent_tool_use_id\":null}");
    bytes += lines.back().size();
  }
  for (auto _ : state) {
    for (const std::string& l : lines) {
      auto line = json::Decode<Line>(l);
      if (!line) state.SkipWithError(line.error().Text().c_str());
      benchmark::DoNotOptimize(line->message.text.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DecodeSmallLines)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
