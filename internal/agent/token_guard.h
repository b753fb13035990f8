#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/event.h"
#include "internal/base/json.h"

// Keeping the run token out of everything a run hands on. An engine may print the token it was
// given anywhere in its output, whole or in pieces: in reply text, tool arguments and names,
// error texts. What counts as the token is any run of eight or more of its characters (a piece
// of the token at least that long; the whole token always, however short): each such run is
// written "<token>", and a text without one goes on byte for byte.
//
// Hiding is the last step before a text leaves the run: after the parsers have decoded the
// engine's JSON (however it escaped the token's characters), after blocks and lines are joined
// and terminal escapes removed, since each of those can put pieces together again. Only where a
// text is cut short is it hidden before, so that a token at the cut goes as "<token>" and not as
// a shorter piece: the parsers hide the tool arguments they summarise, and a detail is hidden
// before its cut. Streamed text is held back at its end while that end may still grow into a
// run with the next piece.
namespace pelmora::agent {

// The runs of one token in texts. Built once per token; const and thread-safe after that.
class tokenRuns {
 public:
  // A piece of the token at least this long counts as the token.
  static constexpr size_t kRun = 8;

  // An empty token finds nothing.
  explicit tokenRuns(std::string_view token);

  // The runs in `text`, in order: [first, end) byte ranges. Runs that overlap are one; runs that
  // only touch (the token twice in a row) stay two.
  using Span = std::pair<size_t, size_t>;
  std::vector<Span> find(std::string_view text) const;
  // Whether `text` holds a run.
  bool holds(std::string_view text) const;
  // `text` with every run written "<token>"; none when it holds no run.
  std::optional<std::string> hide(std::string_view text) const;
  // `text` with the given runs (from find, in order, all within `text`) written "<token>".
  static std::string hide(std::string_view text, const std::vector<Span>& runs);
  // The length of the longest end of `text` that is a piece of the token: where a run may
  // still go on in text that follows.
  size_t openEnd(std::string_view text) const;

 private:
  // Calls fn(at) for every four bytes at a multiple of four whose hashed value is that of
  // four bytes of the token: any run of eight or more holds such a block.
  template <class F>
  void forEachBlock(std::string_view text, F&& fn) const;
  // Adds the runs through the block at `at` to `out`.
  void runsThrough(std::string_view text, size_t at, std::vector<Span>& out) const;

  std::string token_;
  std::array<bool, 256> bytes_{};                      // the token's bytes
  std::array<uint8_t, 4096> blocks_{};                 // the slots of the token's four-byte pieces
  std::vector<std::pair<uint32_t, uint32_t>> pieces_;  // each four-byte piece and its offset
};

// `text` with every run of the token hidden (a copy of it when there is none).
std::string hideToken(std::string_view text, std::string_view token);

// The JSON value `v` written anew (compactly) with every run of the token in its strings and
// member names written "<token>"; none when it holds no run.
std::optional<std::string> hideTokenInJSON(const base::json::Value& v, const tokenRuns& runs);

// The events of one engine process on their way out, the last step before they leave the run.
// Every run of the token in their texts is hidden, also one whose pieces came in several text
// pieces: the end of a text piece that may still grow into a run is held back until the text
// that follows shows. A tool's end does not interrupt the reply text (the chat keeps appending
// to it), so held text waits across it; any other event, and the end of the output, let it go.
// Not thread-safe: used by the one task that delivers a run's events.
class tokenHold {
 public:
  explicit tokenHold(std::string_view token) : runs_(token) {}

  // Calls deliver(Event&&) for each event to deliver for `ev`, texts hidden: held text that may
  // go now, then `ev` (for a text piece, what of it need not wait; nothing when all of it waits).
  template <class F>
  void pass(Event&& ev, F&& deliver) {
    if (ev.Type == "text_delta") {
      if (keep(ev.Text)) deliver(std::move(ev));
      return;
    }
    if (ev.Type != "tool_end") {
      if (auto held = rest()) deliver(std::move(*held));
    }
    hideTexts(ev);
    deliver(std::move(ev));
  }
  // The text still held back, hidden, as a last text piece.
  std::optional<Event> rest();

 private:
  // Takes a text piece: holds back its end that may still grow into a run and leaves in `text`
  // what goes now, hidden; whether that is anything.
  bool keep(std::string& text);
  void hideTexts(Event& ev) const;

  tokenRuns runs_;
  std::string held_;
};

}  // namespace pelmora::agent
