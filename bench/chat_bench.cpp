// Saving a chat and folding run events into one: wall time of saving a chat of about 12 MB
// (encode, write, flush, rename) beside a plain write and flush of as many bytes in the same
// folder, the extra memory the save takes, and the speed of folding events into a chat of no
// items and one of 20,000.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/agent/event.h"
#include "internal/appchat/apply.h"
#include "internal/appchat/store.h"
#include "internal/base/json.h"
#include "internal/fsx/fsx.h"

// --- a counting allocator: the heap this program holds, and its peak ----------------------------

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  size_t now =
      g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(size_t n, std::align_val_t a) {
  return counted(
      std::aligned_alloc(static_cast<size_t>(a), (n + size_t(a) - 1) / size_t(a) * size_t(a)));
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

namespace appchat = pelmora::appchat;
namespace fsx = pelmora::fsx;

// A fresh folder under TMPDIR (else /tmp) for this run, removed at exit.
const std::string& benchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/chat_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { (void)fsx::RemoveAll(benchDir()); });
    return pattern;
  }();
  return dir;
}

// Every form an item takes, with the texts that need escapes and the characters that take
// more than one byte.
std::vector<appchat::Item> everyForm(size_t i) {
  const std::string n = std::to_string(i);
  return {
      {.Kind = "user",
       .Text = "이 화면의 <표> 를 정리해 줘 & 합계도 " + n + " 😀",
       .Attachments = {{.ID = "img-" + std::to_string(i % 1000),
                        .Name = "스크린샷 " + n + ".png",
                        .Type = "image/png",
                        .Size = 183422,
                        .Width = 1280,
                        .Height = 800}}},
      {.Kind = "user", .Text = "Can you fix the failing test in src/app_test.cpp? " + n},
      {.Kind = "assistant",
       .Text = "README.md 를 읽었습니다. 요약하면 다음과 같습니다:\n\n1. 설치: `npm install` 후 "
               "`npm run build`\n2. 실행: `./run.sh --port 8080`\n\n주의: \"config.json\" 의 "
               "<host> 값을 먼저 바꿔야 합니다 & 경로는 /home/me 입니다.\u2028끝 😀 " +
               n},
      {.Kind = "assistant",
       .Text = "The test compares the size of the list after `push_back` & `erase`; the "
               "off-by-one comes from the loop bound (i <= n). Fixed in " +
               n},
      {.Kind = "tool", .Name = "desktop_click", .Summary = "'확인' 버튼을 누름", .OK = true},
      {.Kind = "tool", .Name = "chrome_get_page_text", .Summary = "페이지를 읽음", .OK = false},
      {.Kind = "tool", .Name = "desktop_snapshot", .Summary = "화면을 살펴봄"},
      {.Kind = "error", .Code = "cli_failed", .Detail = "exit status 1: <stderr> & more"},
      {.Kind = "error", .Code = "stopped"},
  };
}

appchat::Chat makeChat(size_t target_bytes) {
  appchat::Chat c{.ID = "Qm9vbGVhbkNoYXRJZDAxAA",
                  .Engine = "claude",
                  .Model = "opus",
                  .Title = "README 요약과 테스트 수정",
                  .Session = "3f1c2a9e-session",
                  .Created = 1767225600000,
                  .Updated = 1767229200000};
  size_t bytes = 0;
  for (size_t i = 0; bytes < target_bytes; ++i) {
    for (appchat::Item& item : everyForm(i)) {
      bytes += pelmora::base::json::Encode(item).size() + 1;
      c.Items.push_back(std::move(item));
    }
  }
  c.Have = static_cast<int64_t>(c.Items.size());
  return c;
}

constexpr size_t kChatBytes = 12'000'000;

void BM_SaveChat(benchmark::State& state) {
  const appchat::Chat chat = makeChat(kChatBytes);
  const size_t file_bytes = appchat::encodeChat(chat).size();
  const appchat::store st(fsx::Join(benchDir(), "chats"));
  size_t extra = 0;
  for (auto _ : state) {
    const size_t before = g_live.load();
    g_peak.store(before);
    if (auto s = st.save(chat); !s) {
      state.SkipWithError(s.error().Text().c_str());
      break;
    }
    extra = std::max(extra, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
  state.counters["extra_mem_ratio"] = static_cast<double>(extra) / static_cast<double>(file_bytes);
}
BENCHMARK(BM_SaveChat)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encoding alone, as a save does it: pieces handed on (here dropped).
void BM_EncodeChat(benchmark::State& state) {
  const appchat::Chat chat = makeChat(kChatBytes);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    appchat::encodeChat(chat, [&](std::string_view piece) {
      bytes += piece.size();
      benchmark::DoNotOptimize(piece.data());
      return true;
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeChat)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under a save: the same number of bytes written to a file and flushed to disk.
void BM_WriteFsync(benchmark::State& state) {
  const size_t file_bytes = appchat::encodeChat(makeChat(kChatBytes)).size();
  const std::string data(file_bytes, 'x');
  const std::string path = fsx::Join(benchDir(), "plain.bin");
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t off = 0;
    while (fd >= 0 && off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (fd < 0 || off != data.size() || ::fsync(fd) != 0 || ::close(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
}
BENCHMARK(BM_WriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// Folding a run's events (text deltas around tool steps) into a chat of range(0) items: the
// speed must not depend on the chat's length.
void BM_FoldEvents(benchmark::State& state) {
  const size_t base_items = static_cast<size_t>(state.range(0));
  std::vector<appchat::Item> start = makeChat(0).Items;
  start.clear();
  for (size_t i = 0; start.size() < base_items; ++i) {
    for (appchat::Item& item : everyForm(i)) {
      if (start.size() < base_items) start.push_back(std::move(item));
    }
  }
  const std::vector<pelmora::agent::Event> turn = {
      {.Type = "text_delta", .Text = "화면을 "},
      {.Type = "text_delta", .Text = "살펴보겠습니다. "},
      {.Type = "tool_start", .Name = "desktop_snapshot", .Summary = "화면을 살펴봄"},
      {.Type = "tool_end", .Name = "desktop_snapshot", .OK = true},
      {.Type = "text_delta", .Text = "표가 "},
      {.Type = "text_delta", .Text = "보입니다 <b>&</b> "},
      {.Type = "text_delta", .Text = "😀\n"},
      {.Type = "tool_start", .Name = "desktop_click", .Summary = "'확인' 버튼을 누름"},
      {.Type = "tool_end", .Name = "desktop_click", .OK = false},
      {.Type = "text_delta", .Text = "끝났습니다."},
  };
  std::vector<appchat::Item> items = start;
  // Room for what is folded between resets, so no run measures a reallocation of the list.
  items.reserve(base_items + 2100);
  size_t folded = 0;
  for (auto _ : state) {
    for (const pelmora::agent::Event& ev : turn) appchat::Apply(items, ev);
    folded += turn.size();
    if (items.size() >= base_items + 2000) {
      // Back to the starting length now and then, so the chat stays near it.
      state.PauseTiming();
      items.resize(base_items);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(folded));
  state.counters["items"] = static_cast<double>(base_items);
}
BENCHMARK(BM_FoldEvents)->Arg(0)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
