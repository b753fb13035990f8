#include "internal/testkit/devservice/pairing.h"

#include <array>
#include <string>
#include <utility>

#include "internal/base/random.h"

namespace pelmora::testkit::devservice_detail {
namespace {

// Letters and digits a person cannot mistake for one another (no 0/O, 1/I/L).
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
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
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Page(std::string_view title, std::string_view body) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>";
  out += EscapeHTML(title);
  out +=
      "</title><style>body{font-family:sans-serif;max-width:32em;margin:4em auto;"
      "text-align:center}.code{font:bold 2em monospace;letter-spacing:.1em}"
      "button{font-size:1.2em;padding:.4em 1.6em}</style></head><body>\n";
  out += body;
  out += "\n</body></html>\n";
  return out;
}

}  // namespace

const DevPairing& PairingBook::Start(std::string_view base_url, std::string token,
                                     base::TimePoint now, Duration expiry) {
  Entry e;
  e.pairing.code = newCode();
  e.pairing.poll_token = base::NewID();
  e.pairing.verify_url = std::string(base_url) + "/pair/" + e.pairing.code;
  e.pairing.token = std::move(token);  // handed out only once confirmed
  e.deadline = base::detail::SaturatingAdd(now, expiry);
  entries_.push_back(std::move(e));
  return entries_.back().pairing;
}

void PairingBook::refresh(Entry& e, base::TimePoint now) {
  if (e.pairing.state == PairState::kPending && now >= e.deadline) {
    e.pairing.state = PairState::kExpired;
  }
}

PairingBook::Entry* PairingBook::find(std::string_view code, base::TimePoint now) {
  Entry* found = nullptr;
  if (code.empty()) {
    found = entries_.empty() ? nullptr : &entries_.back();
  } else {
    for (Entry& e : entries_) {
      if (e.pairing.code == code) found = &e;
    }
  }
  if (found) refresh(*found, now);
  return found;
}

const DevPairing* PairingBook::Poll(std::string_view poll_token, base::TimePoint now,
                                    bool auto_confirm, PairState* before) {
  for (Entry& e : entries_) {
    if (e.pairing.poll_token != poll_token) continue;
    *before = e.pairing.state;
    refresh(e, now);
    ++e.pairing.polls;
    if (auto_confirm && e.pairing.state == PairState::kPending) {
      e.pairing.state = PairState::kConfirmed;
    }
    return &e.pairing;
  }
  return nullptr;
}

const DevPairing* PairingBook::Find(std::string_view code, base::TimePoint now) {
  Entry* e = find(code, now);
  return e ? &e->pairing : nullptr;
}

base::Result<const DevPairing*> PairingBook::Confirm(std::string_view code, base::TimePoint now) {
  Entry* e = find(code, now);
  if (!e) return base::Fail("no pairing with code \"" + std::string(code) + "\"");
  if (e->pairing.state == PairState::kExpired) {
    return base::Fail("pairing " + e->pairing.code + " has expired");
  }
  e->pairing.state = PairState::kConfirmed;
  return &e->pairing;
}

base::Status PairingBook::Expire(std::string_view code, base::TimePoint now) {
  Entry* e = find(code, now);
  if (!e) return base::Fail("no pairing with code \"" + std::string(code) + "\"");
  if (e->pairing.state == PairState::kConfirmed) {
    return base::Fail("pairing " + e->pairing.code + " is already confirmed");
  }
  e->pairing.state = PairState::kExpired;
  return {};
}

std::vector<DevPairing> PairingBook::All(base::TimePoint now) {
  std::vector<DevPairing> out;
  out.reserve(entries_.size());
  for (Entry& e : entries_) {
    refresh(e, now);
    out.push_back(e.pairing);
  }
  return out;
}

std::string PairingBook::newCode() const {
  for (;;) {
    std::array<unsigned char, 8> r;
    if (!base::RandomBytes(r)) continue;
    std::string code;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i == 4) code += '-';
      code += kCodeAlphabet[r[i] % kCodeAlphabet.size()];
    }
    bool taken = false;
    for (const Entry& e : entries_) taken = taken || e.pairing.code == code;
    if (!taken) return code;
  }
}

std::string PairingPage(const DevPairing* p) {
  if (!p) {
    return Page("Pelmora pairing", "<h1>Unknown pairing</h1><p>No pairing has this code.</p>");
  }
  std::string code = EscapeHTML(p->code);
  std::string body =
      "<h1>Pair this computer</h1>\n<p>Code shown by the app:</p>\n<p class=\"code\">" + code +
      "</p>\n";
  switch (p->state) {
    case PairState::kPending:
      body += "<form method=\"post\" action=\"/pair/" + code +
              "/confirm\"><button type=\"submit\">Confirm</button></form>";
      break;
    case PairState::kConfirmed:
      body += "<p>Confirmed. The app is paired; you can close this page.</p>";
      break;
    case PairState::kExpired:
      body += "<p>This code has expired. Start pairing again in the app.</p>";
      break;
  }
  return Page("Pelmora pairing", body);
}

std::string ConfirmationPage(std::string_view code, std::string_view outcome) {
  return Page("Pelmora pairing", "<h1>Pair this computer</h1>\n<p class=\"code\">" +
                                     EscapeHTML(code) + "</p>\n<p>" + EscapeHTML(outcome) + "</p>");
}

}  // namespace pelmora::testkit::devservice_detail
