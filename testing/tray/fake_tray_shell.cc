/*
 * Records what the tray asks of its shell and replays scripted answers. The recording calls append
 * to lists under mu_, and the readers hand back copies made under the same lock, so a test can
 * look while another thread sits in Run. Events travel apart from those lists, through the events_
 * mailbox: Post puts them in, and Run or Pending takes each one out, whichever asks first. Run
 * calls its handler without holding mu_, so the handler may call the methods that lock it.
 */
#include "testing/tray/fake_tray_shell.h"

namespace pelmor::testing {

void FakeTrayShell::SetIconSize(int px) {
  std::lock_guard lock(mu_);
  px_ = px;
}

void FakeTrayShell::ChooseNext(int command) {
  std::lock_guard lock(mu_);
  choices_.push_back(command);
}

void FakeTrayShell::FailOpen(base::Error error) {
  std::lock_guard lock(mu_);
  open_error_ = std::move(error);
}

std::vector<FakeTrayShell::Shown> FakeTrayShell::Shows() const {
  std::lock_guard lock(mu_);
  return shows_;
}

std::vector<tray::Toast> FakeTrayShell::Toasts() const {
  std::lock_guard lock(mu_);
  std::vector<tray::Toast> toasts;
  // Shows without a toast are skipped, so an index here need not match one in Shows(). AddIcon
  // records no toast, which leaves ShowIcon as the source of these.
  for (const Shown& s : shows_) {
    if (s.toast) toasts.push_back(*s.toast);
  }
  return toasts;
}

std::vector<std::vector<tray::MenuLine>> FakeTrayShell::Menus() const {
  std::lock_guard lock(mu_);
  return menus_;
}

std::vector<std::string> FakeTrayShell::Boxes() const {
  std::lock_guard lock(mu_);
  return boxes_;
}

std::vector<std::string> FakeTrayShell::Links() const {
  std::lock_guard lock(mu_);
  return links_;
}

std::vector<int> FakeTrayShell::IconSizes() const {
  std::lock_guard lock(mu_);
  std::vector<int> sizes;
  // Only the first state's picture is measured; the widths of the others in the set are not
  // compared with it.
  for (const auto& set : icons_) sizes.push_back(set[0].w);
  return sizes;
}

std::vector<std::array<tray::Picture, tray::kIconStates>> FakeTrayShell::Icons() const {
  std::lock_guard lock(mu_);
  return icons_;
}

int FakeTrayShell::Deletes() const {
  std::lock_guard lock(mu_);
  return deletes_;
}

std::vector<bool> FakeTrayShell::InstanceAsks() const {
  std::lock_guard lock(mu_);
  return instance_asks_;
}

// Takes the events out rather than peeking: a second call finds only what was posted since, and
// Run no longer sees them.
std::vector<tray::ShellEvent> FakeTrayShell::Pending() {
  std::vector<tray::ShellEvent> out;
  while (std::optional<tray::ShellEvent> e = events_.TryReceive()) out.push_back(*e);
  return out;
}

bool FakeTrayShell::TakeInstance(bool open) {
  std::lock_guard lock(mu_);
  instance_asks_.push_back(open);
  return first_;
}

int FakeTrayShell::IconSize() {
  std::lock_guard lock(mu_);
  return px_;
}

void FakeTrayShell::MakeIcons(const std::array<tray::Picture, tray::kIconStates>& pictures) {
  std::lock_guard lock(mu_);
  icons_.push_back(pictures);
}

void FakeTrayShell::AddIcon(tray::IconState state, std::string_view tip) {
  std::lock_guard lock(mu_);
  shows_.push_back({state, std::string(tip), std::nullopt});
}

void FakeTrayShell::ShowIcon(tray::IconState state, std::string_view tip,
                             const std::optional<tray::Toast>& toast) {
  std::lock_guard lock(mu_);
  shows_.push_back({state, std::string(tip), toast});
}

void FakeTrayShell::DeleteIcon() {
  std::lock_guard lock(mu_);
  ++deletes_;
}

int FakeTrayShell::Menu(const std::vector<tray::MenuLine>& lines) {
  std::lock_guard lock(mu_);
  menus_.push_back(lines);
  // The menu is recorded before this check, so unscripted menus show up in Menus() too. After
  // ChooseNext(3) and ChooseNext(5), three menus answer 3, 5 and kCmdNone.
  if (choices_.empty()) return tray::kCmdNone;
  int choice = choices_.front();
  choices_.pop_front();
  return choice;
}

void FakeTrayShell::Box(std::string_view text) {
  std::lock_guard lock(mu_);
  boxes_.emplace_back(text);
}

base::Status FakeTrayShell::OpenLink(std::string_view link) {
  std::lock_guard lock(mu_);
  links_.emplace_back(link);
  // The error is copied and stays set, so every later link fails as well; the link itself is
  // recorded either way.
  if (open_error_) return base::Fail(*open_error_);
  return {};
}

void FakeTrayShell::Post(tray::ShellEvent event) { events_.Post(event); }

void FakeTrayShell::Run(const std::function<void(tray::ShellEvent)>& on) {
  for (;;) {
    std::optional<tray::ShellEvent> event = events_.Receive(base::Context::Background());
    if (!event) return;
    on(*event);
    // Tested after the handler ran, so the handler sees kClose too. Events queued behind it stay
    // in the mailbox, where Pending can find them.
    if (*event == tray::ShellEvent::kClose) return;
  }
}

}  // namespace pelmor::testing
