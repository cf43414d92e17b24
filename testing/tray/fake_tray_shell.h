// A TrayShell for tests: every call is recorded, the menu's choices and the link opener's answer
// are scripted, and Run delivers what was posted.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/tray/tray_shell.h"
#include "base/mailbox.h"

namespace pelmor::testing {

class FakeTrayShell final : public tray::TrayShell {
 public:
  struct Shown {
    tray::IconState state;
    std::string tip;
    std::optional<tray::Toast> toast;
  };

  // Scripts.
  void SetInstance(bool first) { first_ = first; }
  void SetIconSize(int px);
  void ChooseNext(int command);  // the next menus' answers, in order; then kCmdNone
  void FailOpen(base::Error error);

  // What happened.
  std::vector<Shown> Shows() const;  // AddIcon and ShowIcon, in order
  std::vector<tray::Toast> Toasts() const;
  std::vector<std::vector<tray::MenuLine>> Menus() const;
  std::vector<std::string> Boxes() const;
  std::vector<std::string> Links() const;
  std::vector<int> IconSizes() const;  // the edge of each MakeIcons
  std::vector<std::array<tray::Picture, tray::kIconStates>> Icons() const;
  int Deletes() const;
  std::vector<bool> InstanceAsks() const;  // the `open` of each TakeInstance
  // Events posted and not yet delivered by Run.
  std::vector<tray::ShellEvent> Pending();

  bool TakeInstance(bool open) override;
  int IconSize() override;
  void MakeIcons(const std::array<tray::Picture, tray::kIconStates>& pictures) override;
  void AddIcon(tray::IconState state, std::string_view tip) override;
  void ShowIcon(tray::IconState state, std::string_view tip,
                const std::optional<tray::Toast>& toast) override;
  void DeleteIcon() override;
  int Menu(const std::vector<tray::MenuLine>& lines) override;
  void Box(std::string_view text) override;
  base::Status OpenLink(std::string_view link) override;
  void Post(tray::ShellEvent event) override;
  void Run(const std::function<void(tray::ShellEvent)>& on) override;

 private:
  mutable std::mutex mu_;
  bool first_ = true;
  int px_ = 16;
  std::deque<int> choices_;
  std::optional<base::Error> open_error_;
  std::vector<Shown> shows_;
  std::vector<std::vector<tray::MenuLine>> menus_;
  std::vector<std::string> boxes_, links_;
  std::vector<std::array<tray::Picture, tray::kIconStates>> icons_;
  std::vector<bool> instance_asks_;
  int deletes_ = 0;
  base::Mailbox<tray::ShellEvent> events_;
};

}  // namespace pelmor::testing
