#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/schedule/scheduler.h"

namespace pelmora::schedule {
namespace {

bool xmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// XML character data: markup and quote characters and the three white-space controls as
// character references; what XML cannot carry (other controls, bytes that are not UTF-8)
// as U+FFFD, one per bad byte.
void appendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = base::text::DecodeRune(s, i);
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (!xmlChar(r) || (r == base::text::kReplacementChar && size == 1)) {
          base::text::AppendRune(out, base::text::kReplacementChar);
        } else {
          out.append(s.substr(i, size));
        }
    }
    i += size;
  }
}

}  // namespace

std::string RenderAppLaunchd(std::string_view exe, std::string_view logPath) {
  std::string out;
  out.reserve(1024 + 2 * exe.size() + 4 * logPath.size());
  auto string = [&](std::string_view indent, std::string_view text) {
    out += indent;
    out += "<string>";
    appendEscaped(out, text);
    out += "</string>\n";
  };
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n";
  string("\t", kLabel);
  out +=
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n";
  string("\t\t", exe);
  string("\t\t", "run");
  out +=
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<dict>\n"
      "\t\t<key>SuccessfulExit</key>\n"
      "\t\t<false/>\n"
      "\t</dict>\n"
      "\t<key>ThrottleInterval</key>\n"
      "\t<integer>20</integer>\n"
      "\t<key>StandardOutPath</key>\n";
  string("\t", logPath);
  out += "\t<key>StandardErrorPath</key>\n";
  string("\t", logPath);
  out +=
      "\t<key>AssociatedBundleIdentifiers</key>\n"
      "\t<array>\n";
  string("\t\t", kLabel);
  out +=
      "\t</array>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

}  // namespace pelmora::schedule
