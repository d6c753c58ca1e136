// The one way the run speaks to its user. Every message is one line, "feldhell: <message>",
// on standard error, written whole at once: lines said on different threads at the same time
// never run into each other. While the terminal's screen is shown it holds standard error
// (host/terminal/terminal_screen.h), so a line said here appears on its status line, and all
// of them on the real standard error once the run ends.
//
// The machine and the DOS services below it never speak: they hand their messages up
// (machine::Options::report), and the entry point says them here. A host that shows a
// message somewhere of its own as well (the window's title, the terminal's status line) builds
// the text with Line().
#pragma once

#include <string>
#include <string_view>

namespace report {

// `text` as the user sees it, after the program's name: "feldhell: <text>".
std::string Line(std::string_view text);

// Says `message` (which does not name the program) after the name, ended by a line break
// unless it ends with one (a report of several lines). Any thread.
void Say(std::string_view message);
// Says the message `format` and its arguments make, as printf would make it.
void SayF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Says a text that Line() made as it is, ended the same way.
void SayLines(std::string_view lines);

}  // namespace report
