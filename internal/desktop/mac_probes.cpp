#include "internal/desktop/mac_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/desktop/tools.h"
#include "internal/fsx/fsx.h"
#include "internal/proc/proc.h"

namespace pelmora::desktop {

namespace {

using namespace std::chrono_literals;
namespace json = base::json;

constexpr base::Duration kProbeLimit = 5s;
constexpr base::Duration kActivateLimit = 3s;
constexpr base::Duration kClipboardLimit = 10s;
// The most clipboard data kept, summed over every item and type.
constexpr int64_t kMaxKept = int64_t{32} << 20;

constexpr std::string_view kFrontScript = R"js(ObjC.import('AppKit');
ObjC.import('CoreGraphics');
function run() {
  var out = {pid: 0, name: '', bundle: '', owners: []};
  var app = $.NSWorkspace.sharedWorkspace.frontmostApplication;
  if (app && !app.isNil()) {
    out.pid = app.processIdentifier;
    out.name = ObjC.unwrap(app.localizedName) || '';
    out.bundle = ObjC.unwrap(app.bundleIdentifier) || '';
  }
  // On-screen windows only, without the desktop's own elements.
  var list = ObjC.deepUnwrap(ObjC.castRefToObject($.CGWindowListCopyWindowInfo(1 | 16, 0))) || [];
  var seen = {};
  list.forEach(function (w) {
    var b = w.kCGWindowBounds;
    if (!b || !(w.kCGWindowAlpha > 0) || !(b.Width >= 2) || !(b.Height >= 2)) return;
    var owner = w.kCGWindowOwnerName || '';
    if (seen.hasOwnProperty(owner)) return;
    seen[owner] = true;
    out.owners.push(owner);
  });
  return JSON.stringify(out);
})js";

constexpr std::string_view kIdleScript = R"js(ObjC.import('CoreGraphics');
function run() {
  // Key down, modifier flags, left, right and other mouse-button downs.
  var best = -1;
  [10, 12, 1, 3, 25].forEach(function (type) {
    var s = $.CGEventSourceSecondsSinceLastEventType(1, type);
    if (isFinite(s) && s >= 0 && (best < 0 || s < best)) best = s;
  });
  return String(best);
})js";

constexpr std::string_view kActivateScript = R"js(ObjC.import('AppKit');
function run(argv) {
  var pid = parseInt(argv[0], 10);
  var bundle = argv[1] || '';
  var front = $.NSWorkspace.sharedWorkspace.frontmostApplication;
  if (front && !front.isNil() && front.processIdentifier == pid) return 'already';
  var app = $.NSRunningApplication.runningApplicationWithProcessIdentifier(pid);
  if (!app || app.isNil() || app.terminated) return 'gone';
  if (bundle !== '' && ObjC.unwrap(app.bundleIdentifier) !== bundle) return 'gone';
  return app.activateWithOptions(0) ? 'activated' : 'refused';
})js";

constexpr std::string_view kPointScript = R"js(ObjC.import('AppKit');
ObjC.import('CoreGraphics');
function run(argv) {
  var x = parseFloat(argv[0]), y = parseFloat(argv[1]);
  var screens = $.NSScreen.screens;
  var height = screens.count > 0 ? screens.objectAtIndex(0).frame.size.height : 0;
  var num = $.NSWindow.windowNumberAtPointBelowWindowWithWindowNumber($.NSMakePoint(x, height - y), 0);
  var out = {pid: 0, owner: ''};
  if (num == 0) return JSON.stringify(out);
  var list = ObjC.deepUnwrap(ObjC.castRefToObject($.CGWindowListCopyWindowInfo(1, 0))) || [];
  for (var i = 0; i < list.length; i++) {
    if (list[i].kCGWindowNumber != num) continue;
    out.pid = list[i].kCGWindowOwnerPID || 0;
    out.owner = list[i].kCGWindowOwnerName || '';
    break;
  }
  return JSON.stringify(out);
})js";

constexpr std::string_view kSaveScript = R"js(ObjC.import('AppKit');
function run(argv) {
  var path = argv[0], limit = parseInt(argv[1], 10);
  var pb = $.NSPasteboard.generalPasteboard;
  var items = pb.pasteboardItems;
  var n = (!items || items.isNil()) ? 0 : items.count;
  var out = [], total = 0;
  for (var i = 0; i < n; i++) {
    var item = items.objectAtIndex(i), types = item.types, kept = {};
    for (var j = 0; j < types.count; j++) {
      var type = types.objectAtIndex(j), data = item.dataForType(type);
      if (!data || data.isNil()) continue;
      total += data.length;
      if (total > limit) return JSON.stringify({tooBig: true});
      kept[ObjC.unwrap(type)] = ObjC.unwrap(data.base64EncodedStringWithOptions(0));
    }
    out.push(kept);
  }
  var text = $.NSString.alloc.initWithUTF8String(JSON.stringify({items: out}));
  var ok = text.writeToFileAtomicallyEncodingError(path, true, $.NSUTF8StringEncoding, null);
  return JSON.stringify({ok: !!ok, change: pb.changeCount});
})js";

constexpr std::string_view kSetScript = R"js(ObjC.import('AppKit');
function run(argv) {
  var pb = $.NSPasteboard.generalPasteboard;
  var text = $.NSString.stringWithContentsOfFileEncodingError(argv[0], $.NSUTF8StringEncoding, null);
  if (!text || text.isNil()) return JSON.stringify({ok: false});
  pb.clearContents;
  var set = pb.setStringForType(text, $.NSPasteboardTypeString);
  var back = pb.stringForType($.NSPasteboardTypeString);
  var same = !!back && !back.isNil() && ObjC.unwrap(back) === ObjC.unwrap(text);
  return JSON.stringify({ok: !!set && same, change: pb.changeCount});
})js";

constexpr std::string_view kChangeScript = R"js(ObjC.import('AppKit');
function run() {
  return String($.NSPasteboard.generalPasteboard.changeCount);
})js";

constexpr std::string_view kRestoreScript = R"js(ObjC.import('AppKit');
function run(argv) {
  var pb = $.NSPasteboard.generalPasteboard;
  var want = parseInt(argv[1], 10);
  if (want !== -1 && pb.changeCount !== want) return 'changed';
  var text = $.NSString.stringWithContentsOfFileEncodingError(argv[0], $.NSUTF8StringEncoding, null);
  if (!text || text.isNil()) return 'not_kept';
  var saved;
  try { saved = JSON.parse(ObjC.unwrap(text)); } catch (e) { return 'not_kept'; }
  var objects = [];
  (saved.items || []).forEach(function (kept) {
    var item = $.NSPasteboardItem.alloc.init;
    Object.keys(kept).forEach(function (type) {
      var data = $.NSData.alloc.initWithBase64EncodedStringOptions(kept[type], 0);
      if (data && !data.isNil()) item.setDataForType(data, type);
    });
    objects.push(item);
  });
  pb.clearContents;
  if (objects.length > 0) pb.writeObjects($(objects));
  return 'restored';
})js";

struct frontAnswer {
  int64_t pid = 0;
  std::string name;
  std::string bundle;
  std::vector<std::string> owners;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("pid", &frontAnswer::pid), json::F("name", &frontAnswer::name),
      json::F("bundle", &frontAnswer::bundle), json::F("owners", &frontAnswer::owners));
};

struct pointAnswer {
  int64_t pid = 0;
  std::string owner;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("pid", &pointAnswer::pid), json::F("owner", &pointAnswer::owner));
};

struct saveAnswer {
  bool ok = false;
  bool tooBig = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("ok", &saveAnswer::ok), json::F("tooBig", &saveAnswer::tooBig));
};

struct setAnswer {
  bool ok = false;
  int64_t change = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("ok", &setAnswer::ok), json::F("change", &setAnswer::change));
};

// Removes a file whose work is done; a failure leaves it for the app folder's removal.
void removeQuietly(const std::string& path) { (void)fsx::Remove(path); }

}  // namespace

base::Result<std::string> jxa(const std::string& osascript, std::string_view script,
                              const std::vector<std::string>& args, base::Duration limit) {
  proc::Spec spec;
  spec.path = osascript;
  spec.args = {"-l", "JavaScript", "-e", std::string(script)};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto out = proc::Output(spec, proc::RunOptions{.timeout = limit});
  if (!out) return std::unexpected(out.error());
  return std::string(base::text::TrimSpace(*out));
}

base::Result<FrontInfo> MacFront(const std::string& osascript) {
  auto out = jxa(osascript, kFrontScript, {}, kProbeLimit);
  if (!out) return std::unexpected(out.error());
  auto a = json::Decode<frontAnswer>(*out);
  if (!a) return base::Fail("unreadable front app");
  return FrontInfo{.PID = a->pid, .Name = a->name, .BundleID = a->bundle, .Owners = a->owners};
}

base::Result<base::Duration> MacHumanIdle(const std::string& osascript) {
  auto out = jxa(osascript, kIdleScript, {}, kProbeLimit);
  if (!out) return std::unexpected(out.error());
  double secs = 0;
  const char* end = out->data() + out->size();
  auto [p, ec] = std::from_chars(out->data(), end, secs);
  if (ec != std::errc() || p != end || !std::isfinite(secs) || secs < 0) {
    return base::Fail("unreadable input idle time");
  }
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs));
}

base::Status MacActivate(const std::string& osascript, const FrontInfo& app) {
  if (app.PID <= 0) return base::Fail("no app");
  auto out =
      jxa(osascript, kActivateScript, {std::to_string(app.PID), app.BundleID}, kActivateLimit);
  if (!out) return std::unexpected(out.error());
  if (*out == "gone" || *out == "already" || *out == "activated") return {};
  return base::Fail("the app was not brought back to the front");
}

base::Result<PointOwner> MacPointAt(const std::string& osascript, double x, double y) {
  auto out = jxa(osascript, kPointScript, {fmtNum(x), fmtNum(y)}, kProbeLimit);
  if (!out) return std::unexpected(out.error());
  auto a = json::Decode<pointAnswer>(*out);
  if (!a) return base::Fail("unreadable window list");
  return PointOwner{.PID = a->pid, .Owner = a->owner};
}

base::Result<std::string> MacClipboard::temp(std::string_view pattern) const {
  std::string dir = Dir;
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = (t != nullptr && *t != '\0') ? t : "/tmp";
  }
  if (auto made = fsx::MkdirAll(dir, 0700); !made) return std::unexpected(made.error());
  size_t star = pattern.find('*');
  std::string name =
      star == std::string_view::npos
          ? std::string(pattern) + "XXXXXX"
          : std::string(pattern.substr(0, star)) + "XXXXXX" + std::string(pattern.substr(star + 1));
  int suffix = star == std::string_view::npos ? 0 : static_cast<int>(pattern.size() - star - 1);
  std::string path = fsx::Join(dir, name);
  int fd = mkostemps(path.data(), suffix, O_CLOEXEC);
  if (fd < 0) return base::Fail(std::string("temporary file: ") + std::strerror(errno));
  int rc = fchmod(fd, 0600);
  int err = errno;
  close(fd);
  if (rc != 0) {
    removeQuietly(path);
    return base::Fail(std::string("temporary file: ") + std::strerror(err));
  }
  return path;
}

base::Result<ClipSaved> MacClipboard::Save() {
  auto path = temp("clip-saved-*.json");
  if (!path) return std::unexpected(path.error());
  auto out = jxa(osascript_, kSaveScript, {*path, std::to_string(kMaxKept)}, kClipboardLimit);
  std::optional<saveAnswer> a;
  if (out) {
    if (auto d = json::Decode<saveAnswer>(*out)) a = *d;
  }
  if (out && a && a->ok) {
    // The script replaces the file in one step, with the system's default mode.
    if (chmod(path->c_str(), 0600) == 0) return ClipSaved{.Path = *path};
  }
  removeQuietly(*path);
  if (a && a->tooBig) return base::Fail("clipboard too large to keep");
  return base::Fail("could not read the clipboard");
}

base::Result<int64_t> MacClipboard::Set(std::string_view text) {
  auto path = temp("clip-text-*.txt");
  if (!path) return std::unexpected(path.error());
  struct removeAtEnd {
    std::string p;
    ~removeAtEnd() { removeQuietly(p); }
  } end{*path};
  if (auto w = fsx::WriteFile(*path, text, 0600); !w) return std::unexpected(w.error());
  auto out = jxa(osascript_, kSetScript, {*path}, kClipboardLimit);
  if (out) {
    auto a = json::Decode<setAnswer>(*out);
    if (a && a->ok) return a->change;
  }
  return base::Fail("could not set the clipboard");
}

base::Result<int64_t> MacClipboard::Change() {
  auto out = jxa(osascript_, kChangeScript, {}, kClipboardLimit);
  if (!out) return std::unexpected(out.error());
  int64_t n = 0;
  const char* end = out->data() + out->size();
  auto [p, ec] = std::from_chars(out->data(), end, n);
  if (ec != std::errc() || p != end || out->empty()) {
    return base::Fail("unreadable clipboard change count");
  }
  return n;
}

base::Result<std::string> MacClipboard::Restore(const ClipSaved& saved, int64_t change) {
  if (saved.Path.empty()) return std::string("not_kept");
  auto out = jxa(osascript_, kRestoreScript, {saved.Path, std::to_string(change)}, kClipboardLimit);
  if (!out) return std::unexpected(out.error());
  if (*out == "changed" || *out == "not_kept" || *out == "restored") return *out;
  return base::Fail("unexpected restore answer");
}

void MacClipboard::Discard(const ClipSaved& saved) {
  if (!saved.Path.empty()) removeQuietly(saved.Path);
}

}  // namespace pelmora::desktop
