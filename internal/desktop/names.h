#pragma once

#include <optional>
#include <string>
#include <string_view>

// App names, window titles and element refs as the guards compare them.
namespace pelmora::desktop {

// The text with conjoining Hangul jamo (a leading consonant, a vowel and an optional trailing
// consonant) composed into syllables; everything else is kept. Names taken from bundles and
// window titles may arrive decomposed.
std::string composeHangul(std::string_view s);

// An app name or bundle id as the tables hold it: Hangul composed, trimmed, lower-cased, one
// trailing ".app" and then one ".exe" dropped, trimmed again.
std::string normName(std::string_view name);

// A title as the prompt guard compares it: Hangul composed, typographic apostrophes and the
// backtick made "'", white space collapsed to single blanks and trimmed, lower-cased, and
// trailing ellipses ("…" or "...") dropped.
std::string normTitle(std::string_view title);

// Lower-cased by the Unicode simple mappings (ASCII only when the system has no UTF-8 locale).
std::string lowerText(std::string_view s);

// An app computer control never acts on: settings, password stores, authentication agents,
// desktop shells, this application and the automation engine itself.
bool blockedApp(std::string_view name);
// A terminal app: off limits while the terminal grant is off.
bool terminalApp(std::string_view name);
// Whether computer control must not touch the app now, given the terminal grant.
bool blocked(std::string_view name, bool terminalOn);
// The app that owns macOS permission prompts.
bool promptOwner(std::string_view name);

// The snapshot id of an element ref ("@<id>:<part>"): the text between the at sign and the
// first colon when both it and the rest are non-empty; else empty.
std::string snapshotOf(std::string_view ref);

// The text of a raw JSON string: empty input gives empty text; any other value gives none.
std::optional<std::string> rawString(std::string_view raw);

}  // namespace pelmora::desktop
