// What the run tells the user about the keying: the warnings of the ports' rigs and ttys, on
// standard error and the terminal's status line; what stands while it lasts (a keying that
// failed, a rig not ready when the run started) in the window's title and on the status line;
// the look at the targets the command line names as the run starts; and whether a keying
// failed, for the run's exit status.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "entry/options.h"
#include "host/radio/hamlib_ptt.h"
#include "host/radio/ptt_check.h"
#include "host/terminal/terminal_screen.h"
#include "host/window/sdl_window.h"
#include "machine/uart.h"

namespace entry {

// What the window's title adds to the mode's name: " (notice)", or nothing.
std::string TitleNotice(const std::string& notice);

// Where the keying's warnings are said: on standard error (which the terminal's screen shows
// on its status line) and, since one said before the screen took standard error would be lost
// behind it, on the status line too; and what stands while it lasts, in the window's title and
// on the terminal's status line, with the sound card's notice. The rigs' workers say them on
// threads of their own at any time, the last ones after the window and the screen have gone
// (which ShowIn(nullptr) and ShowOnTerminal(nullptr) say first).
class RigNotices {
 public:
  void Say(const std::string& message);
  // What stands for `port`: `notice` in the title, `brief` on the terminal's status line
  // (which shows the warning itself as its last message); empty: nothing.
  void Stand(const std::string& port, const std::string& notice, const std::string& brief);
  void SoundNotice(const std::string& notice);
  void ShowIn(host::SdlWindow* window);
  void ShowOnTerminal(host::TerminalScreen* screen);

 private:
  void Show();  // under the lock

  std::mutex mutex_;
  host::SdlWindow* window_ = nullptr;
  host::TerminalScreen* screen_ = nullptr;
  std::string sound_;
  std::map<std::string, std::pair<std::string, std::string>> ports_;  // port: notice, brief
};

// What a port's RTS keys, as `target` names it: a tty's lines or a rig's PTT, their warnings
// said through `notices`, a failure standing there while it lasts and counted for the exit
// status (a tty of /dev/null, which keys nothing on purpose, aside).
std::shared_ptr<machine::SerialLines> MakeKeyingLines(const host::PttTarget& target, const char* name,
                                                      const std::shared_ptr<RigNotices>& notices);

// What the command line says about keying that the user should hear at once: a target given
// for a port the station file does not key (said now), and what is wrong with each target
// given (looked at by the checks added to `checks`, each on a thread of its own, said when it
// is known and standing until the port's rig or tty first answers).
void LookAtKeying(const Plan& plan, const std::shared_ptr<RigNotices>& notices,
                  std::vector<std::unique_ptr<host::PttCheck>>* checks);

// The run's exit code once the machine, and with it every port's keying, has gone: a run in
// which a keying failed (a warning said that a transmitter would not be, or may still be,
// keyed) ends with kExitBadInput rather than 0.
int WithKeyingFailures(int code);

}  // namespace entry
