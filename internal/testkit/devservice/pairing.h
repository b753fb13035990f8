#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/testkit/devservice/devservice.h"

namespace pelmora::testkit::devservice_detail {

// The pairings the service has started, with their codes, poll tokens and deadlines.
// Thread-compatible: the service guards it with its lock.
class PairingBook {
 public:
  // A new pending pairing whose page is at base_url + "/pair/" + code and which can be
  // confirmed until now + expiry. `token` is what it hands out once confirmed.
  const DevPairing& Start(std::string_view base_url, std::string token, base::TimePoint now,
                          Duration expiry);

  // The pairing polled with this token (counting the poll), or nullptr. A pending pairing
  // past its deadline has expired by then; auto_confirm confirms a pending one. `before` gets
  // the state the pairing had before this poll.
  const DevPairing* Poll(std::string_view poll_token, base::TimePoint now, bool auto_confirm,
                         PairState* before);
  // The pairing with this code (empty: the latest), brought up to date, or nullptr.
  const DevPairing* Find(std::string_view code, base::TimePoint now);

  // Fails for an unknown code and an expired pairing; a confirmed one stays confirmed.
  base::Result<const DevPairing*> Confirm(std::string_view code, base::TimePoint now);
  base::Status Expire(std::string_view code, base::TimePoint now);

  std::vector<DevPairing> All(base::TimePoint now);

 private:
  struct Entry {
    DevPairing pairing;
    base::TimePoint deadline;
  };
  Entry* find(std::string_view code, base::TimePoint now);
  static void refresh(Entry& e, base::TimePoint now);
  std::string newCode() const;

  std::deque<Entry> entries_;  // stable addresses while the service runs
};

// The pairing page of `p` (nullptr: no such pairing), for the person to confirm in a browser.
std::string PairingPage(const DevPairing* p);
// The page answering the confirmation form.
std::string ConfirmationPage(std::string_view code, std::string_view outcome);

}  // namespace pelmora::testkit::devservice_detail
