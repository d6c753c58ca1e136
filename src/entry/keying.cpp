/*
 * Makes the serial lines that key a transmitter through a tty or a rig, and gathers their troubles
 * in RigNotices, which shows them in the window's title and on the terminal. A port's trouble is
 * filed under its name, so a later notice replaces the earlier one and an empty one removes it.
 * Failures during the run also set a process-wide flag that WithKeyingFailures turns into the exit
 * code; problems found by the start-up look do not set it.
 */
#include "entry/keying.h"

#include <atomic>
#include <filesystem>
#include <utility>

#include "entry/station_port.h"
#include "host/radio/serial.h"
#include "report/report.h"

namespace entry {
namespace {

// A keying failed during the run (a rig, a tty): the run does not end with 0.
std::atomic<bool> keying_failed{false};

// A tty's lines that take down what stood for the port (the start-up look's warning) once
// the tty has been opened and keyed.
class TtyAnswers : public machine::SerialLines {
 public:
  TtyAnswers(std::shared_ptr<host::TtyLines> tty, std::shared_ptr<RigNotices> notices, std::string port)
      : tty_(std::move(tty)), notices_(std::move(notices)), port_(std::move(port)) {}
  // The tty is judged after its lines were set, since only then is it known to work. The notice is
  // taken down once only, so that a failure reported later is not wiped by the next call.
  void Set(bool rts, bool dtr) override {
    tty_->Set(rts, dtr);
    if (!answered_ && tty_->is_open() && !tty_->failed()) {
      answered_ = true;
      notices_->Stand(port_, "", "");
    }
  }

 private:
  std::shared_ptr<host::TtyLines> tty_;
  std::shared_ptr<RigNotices> notices_;
  std::string port_;
  bool answered_ = false;
};

}  // namespace

std::string TitleNotice(const std::string& notice) {
  return notice.empty() ? std::string() : " (" + notice + ")";
}

// A message is passed on once and not kept: a screen attached afterwards gets the standing notices
// but not this.
void RigNotices::Say(const std::string& message) {
  report::Say(message);
  std::lock_guard<std::mutex> lock(mutex_);
  if (screen_) screen_->AddMessage(report::Line(message));
}

void RigNotices::Stand(const std::string& port, const std::string& notice, const std::string& brief) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (notice.empty()) {
    ports_.erase(port);
  } else {
    ports_[port] = {notice, brief};
  }
  Show();
}

void RigNotices::SoundNotice(const std::string& notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  sound_ = notice;
  Show();
}

// The raw pointer is kept and used at each later change, so the window must outlive that use or be
// replaced by null first. Showing at once brings up notices that were filed before there was a
// window.
void RigNotices::ShowIn(host::SdlWindow* window) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = window;
  Show();
}

void RigNotices::ShowOnTerminal(host::TerminalScreen* screen) {
  std::lock_guard<std::mutex> lock(mutex_);
  screen_ = screen;
  Show();
}

// The caller holds mutex_. With the sound notice "A" and one port's "B" the title gets " (A; B)";
// with nothing standing both places get an empty string, which takes the old text down.
void RigNotices::Show() {
  std::string title = sound_;
  std::string status = sound_;
  for (const auto& [port, shown] : ports_) {
    title += (title.empty() ? "" : "; ") + shown.first;
    status += (status.empty() ? "" : "; ") + shown.second;
  }
  if (window_) window_->SetNotice(TitleNotice(title));
  if (screen_) screen_->SetNotice(status);
}

std::shared_ptr<machine::SerialLines> MakeKeyingLines(const host::PttTarget& target, const char* name,
                                                      const std::shared_ptr<RigNotices>& notices) {
  // The callbacks capture this copy and outlive the call, so they do not depend on how long the
  // characters behind `name` live.
  const std::string port = name;
  if (target.kind == host::PttTarget::Kind::kTty) {
    // /dev/null keys nothing on purpose: that it takes no modem-line calls is no failure.
    const bool meant = target.path != kNoTarget;
    auto tty = std::make_shared<host::TtyLines>(target.path, name, [notices, port, meant](const std::string& message) {
      if (meant) keying_failed = true;
      notices->Say(message);
      notices->Stand(port, message, "PTT " + port + " failed");
    });
    return std::make_shared<TtyAnswers>(std::move(tty), notices, port);
  }
  return std::make_shared<host::RigPtt>(
      target, name, [notices](const std::string& message) { notices->Say(message); },
      [notices, port](const std::string& notice) {
        // An empty notice makes Stand drop the port's entry, but the flag stays set: a rig that
        // recovers does not undo the failure.
        if (!notice.empty()) keying_failed = true;
        notices->Stand(port, notice, "PTT " + port + " failed");
      });
}

void LookAtKeying(const Plan& plan, const std::shared_ptr<RigNotices>& notices,
                  std::vector<std::unique_ptr<host::PttCheck>>* checks) {
  // A port whose value equals the default counts as not given, even if it was spelled out.
  const CommandLine defaults;
  const std::string com1 = plan.cl.com1 == defaults.com1 ? std::string() : plan.cl.com1;
  const std::string com2 = plan.cl.com2 == defaults.com2 ? std::string() : plan.cl.com2;
  if (com1.empty() && com2.empty()) return;
  std::error_code error;
  const std::string on_host = StationFilePath(plan.options.files_dir);
  std::string path = std::filesystem::absolute(on_host, error).string();
  // Making the path absolute can fail; the sentence then names the path as it stands.
  if (error) path = on_host;
  const std::string sentence =
      UnkeyedTargetSentence(com1, com2, plan.station_port, ReadStationPort(on_host), path);
  if (!sentence.empty()) {
    // Seen from the desktop too: it stands in the title for the whole run, which it is true of.
    notices->Say(sentence);
    notices->Stand("the station file", sentence, "no port given is keyed: see line 2 of " + std::string(kStationFile));
  }
  const std::pair<const std::string*, const host::PttTarget*> given[] = {{&com1, &plan.com1}, {&com2, &plan.com2}};
  const char* names[] = {"COM1", "COM2"};
  for (int i = 0; i < 2; ++i) {
    if (given[i].first->empty() || *given[i].first == kNoTarget) continue;
    const std::string port = names[i];
    checks->push_back(std::make_unique<host::PttCheck>(
        *given[i].second, port, [notices, port](const std::string& problem) {
          notices->Say(problem);
          notices->Stand(port, problem, "PTT " + port + " not ready");
        }));
  }
}

// A code that is already nonzero is kept, so the run's own error is not hidden by a keying
// failure.
int WithKeyingFailures(int code) { return code == 0 && keying_failed ? machine::kExitBadInput : code; }

}  // namespace entry
