// The window's part of the icon: what the state machine asks of the desktop's notification area
// and what comes back from it. The Windows build has the hidden window behind it; Linux has a
// headless shell whose icon and menus are lines on a control socket.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tray/art.h"
#include "agent/tray/view.h"
#include "base/error.h"

namespace pelmor::tray {

// What reaches the icon from outside, delivered on the shell's own thread by Run.
enum class ShellEvent {
  kClick,           // the icon was chosen (click or keyboard)
  kMenu,            // the icon's menu was asked for
  kToastClick,      // a toast was clicked
  kLaunch,          // a second start asked for the open-when-ready launch
  kRefresh,         // a new reading or note: refresh the icon
  kShellRestarted,  // the notification area came back: size and add the icon again
  kSizeChanged,     // a setting or the screen's scale changed: size again
  kClose,           // the icon is to end
};

class TrayShell {
 public:
  virtual ~TrayShell() = default;

  // The single-instance rule: true when this process is the icon. A second one forwards the
  // launch to the first when `open` is set, and is told to end either way.
  virtual bool TakeInstance(bool open) = 0;

  // The edge in pixels the notification area wants.
  virtual int IconSize() = 0;
  // Makes the four icons from their pictures (index = IconState), replacing the old ones.
  virtual void MakeIcons(const std::array<Picture, kIconStates>& pictures) = 0;
  // Registers the icon with the notification area.
  virtual void AddIcon(IconState state, std::string_view tip) = 0;
  // Points the icon at another picture and tooltip, with at most one toast.
  virtual void ShowIcon(IconState state, std::string_view tip,
                        const std::optional<Toast>& toast) = 0;
  virtual void DeleteIcon() = 0;
  // Shows the menu and waits for the choice: its command, or kCmdNone when dismissed.
  virtual int Menu(const std::vector<MenuLine>& lines) = 0;
  // Tells the user `text` with a warning.
  virtual void Box(std::string_view text) = 0;
  // Opens `link` in the user's browser.
  virtual base::Status OpenLink(std::string_view link) = 0;

  // Queues an event for Run; callable from any thread.
  virtual void Post(ShellEvent event) = 0;
  // Delivers events to `on` on the calling thread until kClose has been delivered.
  virtual void Run(const std::function<void(ShellEvent)>& on) = 0;
};

}  // namespace pelmor::tray
