// Sending a prompt: the checks every prompt passes, and its acceptance as a run.

#include <utility>

#include "internal/agent/models.h"
#include "internal/appchat/apply.h"
#include "internal/appchat/ids.h"
#include "internal/appchat/images.h"
#include "internal/appchat/manager.h"
#include "internal/appchat/manager_parts.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace pelmora::appchat {

namespace {

constexpr size_t kPromptUnits = 8000;
constexpr size_t kChatUnits = 4194304;
constexpr size_t kTitleRunes = 40;
constexpr size_t kMaxRuns = 3;
constexpr size_t kTargetID = 128;

bool targetOK(const link::RunTarget& t) {
  return (t.Kind == "browser" || t.Kind == "computer") && !t.ID.empty() && t.ID.size() <= kTargetID;
}

}  // namespace

base::Result<std::string> Manager::Send(SendReq req) {
  const std::string text(trimSpace(req.Text));
  const std::string model(agent::resolveModel(req.Engine, req.Model));
  if (req.Target && !targetOK(*req.Target)) return base::Fail(kBad);
  if (!agent::isEngine(req.Engine)) return base::Fail(kBad);
  if (!agent::ModelOK(model)) return base::Fail(kBad);
  if (!req.ChatID.empty() && !ValidID(req.ChatID)) return base::Fail(kBad);
  if (text.empty() && req.Images.empty()) return base::Fail(kBad);
  if (!req.NewID.empty() && (!req.ChatID.empty() || !ValidID(req.NewID))) {
    return base::Fail(kBad);
  }
  const size_t units = base::text::CountUTF16(text);
  if (units > kPromptUnits) return base::Fail(kTooLong);

  actions after;
  std::shared_ptr<run> ru;
  agent::Spec spec;
  std::string chatId;
  std::vector<std::string> resumed;
  {
    std::unique_lock lk(mu_);
    if (closed_) return base::Fail(kClosed);
    ensureIndex(after);

    // The chat: a new one, kept out of the list until accepted, or the one named (read from its
    // file into `holder` when not loaded, so a refusal leaves nothing behind).
    std::optional<Chat> holder;
    Chat* chat = nullptr;
    const bool isNew = req.ChatID.empty();
    if (isNew) {
      const int64_t created = nowMs();
      const std::string source =
          text.empty() ? photosTitle(lang(), static_cast<int64_t>(req.Images.size())) : text;
      std::string id;
      if (!req.NewID.empty()) {
        if (index_->contains(req.NewID)) return base::Fail(kBad);
        id = req.NewID;
      } else {
        id = base::NewID();
      }
      holder = Chat{.ID = std::move(id),
                    .Engine = req.Engine,
                    .Title = std::string(base::text::CutRunes(trimSpace(source), kTitleRunes)),
                    .Created = created};
      chat = &*holder;
    } else {
      chat = chatLocked(req.ChatID, holder);
      if (chat == nullptr) return base::Fail(kMissing);
    }

    if (req.Panel && !chat->Stopped.empty()) {
      return base::Fail(chat->Stopped == "full" ? kTooLong : kMissing);
    }
    if (runs_.contains(chat->ID)) return base::Fail(kBusy);
    if (byRun_.size() >= kMaxRuns) return base::Fail(kTooMany);
    if (req.Engine != chat->Engine) return base::Fail(kBad);
    if (chat->chars() + units > kChatUnits) return base::Fail(kTooLong);
    std::vector<std::string> earlier;
    for (const Item& item : chat->Items) {
      if (item.Kind != kUser) continue;
      for (const AttachMeta& a : item.Attachments) earlier.push_back(a.ID);
    }
    auto checked = checkImages(std::move(req.Images), earlier);
    if (!checked) return base::Fail(kBad);

    // Accepted once the prompt is on disk: the chat file (a new chat's first, at once rather
    // than with the next timed save) and the record of runs, so a crash from the answer on
    // cannot lose it. A disk that refuses them refuses the prompt, which nothing then holds.
    const std::string oldModel = chat->Model;
    const int64_t oldUpdated = chat->Updated;
    if (!model.empty()) chat->Model = model;
    const agent::Event steered{.Type = "steered", .Text = text};
    Apply(chat->Items, steered);
    chat->Items.back().Attachments = std::move(checked->Metas);
    chat->Updated = nowMs();
    const std::string runId = base::NewID();
    if (!keepPromptLocked(*chat, runId)) {
      if (!holder) {
        chat->Items.pop_back();
        chat->Model = oldModel;
        chat->Updated = oldUpdated;
      }
      return base::Fail(kBusy);
    }

    if (req.Panel && up_->pausedLocked()) {
      up_->resumeLocked();
      // Every chat that waited for the pause to end goes on, not only this one.
      resumed.assign(pend_.begin(), pend_.end());
    }
    const std::string runLang = req.Lang == "ko" || req.Lang == "en" ? req.Lang : lang();

    ru = std::make_shared<run>();
    ru->id = runId;
    ru->chatID = chat->ID;
    ru->engine = chat->Engine;
    ru->files = std::move(checked->Files);
    ru->target = req.Target;
    runs_[ru->chatID] = ru;
    byRun_[ru->id] = ru;
    chatId = ru->chatID;

    if (holder) live_.insert_or_assign(chatId, std::move(*holder));
    Chat& kept = live_.at(chatId);
    // The file now holds the chat as it stands, whatever was unsaved before.
    saved_.insert_or_assign(chatId,
                            fileState{.items = settledCount(kept.Items, true), .running = true});
    touch(chatId);
    dirty_.erase(chatId);
    badSave_.erase(chatId);
    if (isNew) prune(after);

    spec = agent::Spec{.RunID = ru->id,
                       .Engine = kept.Engine,
                       .Text = text,
                       .SessionRef = kept.Session,
                       .Model = std::string(agent::resolveModel(kept.Engine, kept.Model)),
                       .Lang = runLang,
                       .Images = std::move(checked->Images)};
    emitChatLocked(after, chatId, steered, kept.Items.back().Attachments);
    emitChatsLocked(after);
    ++runTasks_;
  }
  after.run();
  up_->pump(chatId);
  for (const std::string& id : resumed) {
    if (id != chatId) up_->pump(id);
  }
  auto self = self_.lock();
  if (!tasks_.Go(
          [self, ru, spec = std::move(spec)]() mutable { self->drive(ru, std::move(spec)); })) {
    // No task of its own: the run ends before it began.
    finish(ru, errorEvent("internal"));
    taskDone();
  }
  return chatId;
}

}  // namespace pelmora::appchat
