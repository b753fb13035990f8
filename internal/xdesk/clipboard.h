#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/task_group.h"
#include "internal/desktop/hooks.h"
#include "internal/xdesk/conn.h"
#include "internal/xdesk/xlib.h"

namespace pelmora::xdesk {

// The CLIPBOARD selection, served by a connection and a task of its own. The change count is
// the number of selection-owner changes seen (XFixes) since the task started; saved copies are
// kept in memory.
//
// THREAD SAFETY: the methods may be called from any thread; they hand their work to the
// clipboard's task and wait for it, so the connection is used by that task only.
class clipboard : public desktop::Clipboard {
 public:
  static base::Result<std::shared_ptr<clipboard>> open(const std::string& display);
  ~clipboard() override;

  base::Result<int64_t> Change() override;
  void Discard(const desktop::ClipSaved& saved) override;
  base::Result<std::string> Restore(const desktop::ClipSaved& saved, int64_t change) override;
  base::Result<desktop::ClipSaved> Save() override;
  base::Result<int64_t> Set(std::string_view text) override;

 private:
  clipboard() = default;
  // Runs fn on the clipboard's task and answers what it answers.
  template <class T>
  T run(std::function<T()> fn);
  void loop();
  // Serves a request for our selection, counts owner changes, drops what we lost.
  void handle(XEvent& ev);
  // Handles events until one satisfies `want` (copied to `out`) or the limit passes.
  bool await(const std::function<bool(const XEvent&)>& want, XEvent* out, base::Duration limit);
  // Handles every event the server has sent so far.
  void catchUp();
  // A server time stamp, from a property change on our window.
  Time now();
  // The selection converted to `target`: its forms's type, format and bytes; none when the
  // owner refuses or does not answer. More than `cap` bytes sets `tooBig`.
  std::optional<desktop::ClipForm> convert(Atom target, size_t cap, bool& tooBig);
  // Becomes the owner, serving these forms; false when the server did not make us the owner.
  // Gives up an incremental read half-way.
  void abandon();
  bool own(std::shared_ptr<const std::vector<desktop::ClipForm>> forms);
  // Answers a request for one of our forms: in one property change, or through the incremental
  // protocol when it does not fit in one request.
  void serve(const XSelectionRequestEvent& r, Atom prop, const desktop::ClipForm& form);
  // The next piece of an incremental answer, once the requestor has taken the last one.
  void servePiece(const XPropertyEvent& e);
  // Drops incremental answers whose requestor stopped taking pieces; the time until the next
  // one would be dropped.
  std::optional<base::Duration> dropStalled();

  std::unique_ptr<conn> c_;
  Window win_ = None;
  Atom sel_ = None;
  Atom prop_ = None;
  int fixesEvent_ = 0;
  int abandoned_ = 0;
  // Of the task only:
  int64_t count_ = 0;
  bool owning_ = false;
  Time ownedAt_ = CurrentTime;
  std::shared_ptr<const std::vector<desktop::ClipForm>> owned_;
  // An answer given piece by piece: the requestor deletes each piece to ask for the next.
  struct sending {
    Window requestor = None;
    Atom property = None;
    std::shared_ptr<const std::vector<desktop::ClipForm>> forms;  // keeps the data alive
    size_t form = 0;                                              // index into forms
    size_t offset = 0;                                            // bytes already written
    bool finished = false;  // the closing empty piece is written
    base::TimePoint deadline;
  };
  std::vector<sending> sending_;

  int wakeFd_ = -1;
  std::mutex qmu_;
  std::deque<std::function<void()>> queue_;  // guarded by qmu_
  bool stop_ = false;                        // guarded by qmu_
  base::TaskGroup tasks_;                    // declared last: joined first
};

}  // namespace pelmora::xdesk
