// The DOS file services on the host's files: a file the program writes replaces the old one
// whole at fclose or not at all, whatever fails and wherever the process is stopped; reads
// take regular files only, and at most 64 KiB of them.
#include "dos/dos_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "report/report.h"
#include "e2e.h"
#include "machine/machine.h"
#include "dos/pc.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kStation = "CALLSIGN.TXT";
// These two texts are tied to the helpers below: `Save` writes the lines of kNew, and `SaveLines`
// with "G4ABC" and "NONE" writes those of kOld. Change one side and the comparisons fail.
const std::string kOld = "G4ABC\nNONE\n";
const std::string kNew = "DL1ABC\nCOM1\n";

// A machine whose messages reach standard error, as the program's do.
machine::Options Reported() {
  machine::Options options;
  options.report = report::Say;
  return options;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  // A directory iterator gives names in no fixed order, so they are sorted below. Tests compare
  // whole lists and pick an entry by its index.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The names in `dir` that are none of `expected`: what a save left behind.
std::vector<std::string> Others(const fs::path& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> others;
  for (const std::string& name : Names(dir)) {
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) others.push_back(name);
  }
  return others;
}

// What the program does to save its station file: the two lines, then fclose. "no stream"
// when the open failed, else fclose's result.
std::string SaveLines(const std::string& path, const std::string& first, const std::string& second) {
  dos::FILE* out = dos::fopen(path.c_str(), "wt");
  if (!out) return "no stream";
  // The results of both writes are dropped on purpose: a write that fails must still show in what
  // fclose returns, which is the value the callers compare.
  dos::fprintf(out, "%s\n", first.c_str());
  dos::fprintf(out, "%s\n", second.c_str());
  return "fclose " + std::to_string(dos::fclose(out));
}

std::string Save(const std::string& path) { return SaveLines(path, "DL1ABC", "COM1"); }

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  // lstat does not follow a link, so a link left at the name shows up as a link and fails S_ISREG.
  // A missing file gives 0, which fails S_ISREG too.
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

TEST(DosFilesWrite, TheOldFileStandsUntilFcloseThenTheNewOneIsWhole) {
  e2e::Dir dir;
  e2e::WriteFile(dir / kStation, kOld);
  machine::Machine m(Reported());
  const std::string path = dir / kStation;
  dos::FILE* out = dos::fopen(path.c_str(), "wt");
  ASSERT_NE(out, nullptr);
  // Six characters and the newline make 7, the count of bytes written, as in C.
  EXPECT_EQ(dos::fprintf(out, "%s\n", "DL1ABC"), 7);
  dos::fprintf(out, "%s\n", "COM1");
  EXPECT_EQ(e2e::ReadFile(path), kOld) << "nothing of the old file is lost before fclose";
  // Listed while the stream is still open, because the temporary has only this time to be seen:
  // fclose renames it.
  const std::vector<std::string> during = Names(dir.path());
  ASSERT_EQ(during.size(), 2u);
  // The list is sorted and '.' comes before 'C', so the temporary is entry 0 and CALLSIGN.TXT
  // entry 1. The size check above must stay fatal, or this index could miss.
  const std::string& temporary = during[0];
  EXPECT_EQ(temporary.rfind(".CALLSIGN.TXT.", 0), 0u) << temporary << ": hidden, beside the file";
  EXPECT_EQ(temporary.substr(temporary.size() - 4), ".tmp") << temporary;

  EXPECT_EQ(dos::fclose(out), 0);
  EXPECT_EQ(e2e::ReadFile(path), kNew);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{kStation}) << "the new file took the name";
  EXPECT_FALSE(m.errors_reported());
}

TEST(DosFilesWrite, TheNewFileHasTheOldOnesModeOrTheUsualOne) {
  struct Case {
    const char* name;
    int old_mode;  // -1: no file before
    mode_t umask_bits;
    mode_t mode;
  };
  // A first save gets 0666 less the umask bits: 0666 & ~027 is 0640. Over an old file the umask
  // must not count: 0664 under 077 would shrink to 0600, yet 0664 is expected.
  const Case cases[] = {
      {"a first save", -1, 022, 0644},
      {"a first save under a stricter umask", -1, 027, 0640},
      {"over a private file", 0600, 022, 0600},
      {"over a group-readable file", 0640, 022, 0640},
      {"over a file the umask would narrow", 0664, 077, 0664},
  };
  machine::Machine m(Reported());
  for (const Case& c : cases) {
    e2e::Dir dir;
    const std::string path = dir / kStation;
    if (c.old_mode >= 0) {
      e2e::WriteFile(path, kOld);
      // The mode is set by chmod, which the umask does not touch; a mode given at creation would
      // depend on the umask the tests are run with.
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.old_mode)), 0);
    }
    // The umask belongs to the whole process, so it is put back straight after the save, before
    // anything else creates a file.
    const mode_t saved_umask = umask(c.umask_bits);
    EXPECT_EQ(Save(path), "fclose 0") << c.name;
    umask(saved_umask);
    // The mask drops the file type bits of st_mode and keeps the permission bits with setuid,
    // setgid and sticky.
    EXPECT_EQ(ModeOf(path) & 07777, c.mode) << c.name;
    EXPECT_TRUE(S_ISREG(ModeOf(path))) << c.name;
  }
}

TEST(DosFilesWrite, ALinkIsReplacedAndWhatItPointsToLeftAlone) {
  e2e::Dir dir;
  e2e::WriteFile(dir / "elsewhere.txt", kOld);
  ASSERT_EQ(chmod((dir / "elsewhere.txt").c_str(), 0600), 0);
  // The target is relative and so is looked up from the link's own directory, wherever the test
  // runs.
  fs::create_symlink("elsewhere.txt", dir / kStation);
  machine::Machine m(Reported());
  EXPECT_EQ(Save(dir / kStation), "fclose 0");
  EXPECT_TRUE(S_ISREG(ModeOf(dir / kStation))) << "the name now holds a file of its own";
  EXPECT_EQ(e2e::ReadFile(dir / kStation), kNew);
  // A first save under the usual umask of 022 would give 0644, so 0600 can only come from the file
  // the link pointed to.
  EXPECT_EQ(ModeOf(dir / kStation) & 07777, 0600u) << "as private as the file the link showed";
  EXPECT_EQ(e2e::ReadFile(dir / "elsewhere.txt"), kOld) << "nothing is written through the link";
}

// Each failure in a child of its own: the message is on its standard error, and a file size
// limit holds only there.
TEST(DosFilesWrite, AFailedSaveSaysWhyRemovesTheNewFileAndLeavesTheOldOne) {
  // 250 bytes fit the 255 that a file name may usually have, so the setup can create the old file.
  // What the temporary's name adds in front and behind goes past that limit, and only the save
  // fails.
  const std::string long_name(250, 'N');
  struct Case {
    const char* name;
    std::string path;                            // relative to the directory
    std::function<void(const fs::path&)> setup;  // what is there before
    rlim_t file_size_limit;                      // 0: none
    std::string out;
    const char* reason;
    std::string kept;  // the file whose old text must stay, relative; "" for none
  };
  // The first two cases get as far as fclose: the text is 12 bytes against a limit of 4, and the
  // rename comes last of all. The other two fail at fopen already, since that is where the
  // temporary is created.
  const Case cases[] = {
      {"a write error (the file size limit)", kStation,
       [](const fs::path& dir) { e2e::WriteFile(dir / kStation, kOld); }, 4, "fclose -1",
       "File too large", kStation},
      {"a rename onto a directory", kStation,
       [](const fs::path& dir) {
         fs::create_directory(dir / kStation);
         e2e::WriteFile(dir / kStation / "inside", kOld);
       },
       0, "fclose -1", "Is a directory", std::string(kStation) + "/inside"},
      {"no room for the new file's longer name", long_name,
       [&long_name](const fs::path& dir) { e2e::WriteFile(dir / long_name, kOld); }, 0, "no stream",
       "cannot create a file beside it: File name too long", long_name},
      {"no directory to put it in", "gone/" + std::string(kStation), [](const fs::path&) {}, 0,
       "no stream", "cannot create a file beside it: No such file or directory", ""},
  };
  for (const Case& c : cases) {
    e2e::Dir dir;
    c.setup(dir.path());
    // Taken after the setup, so that the comparison at the end shows only what the save added or
    // removed.
    const std::vector<std::string> before = Names(dir.path());
    const child::Result r = child::Run([&] {
      // The limit is set after the setup has run in the parent, where the 12 bytes of kOld still
      // had to be written.
      if (c.file_size_limit != 0) {
        signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
        const rlimit limit{c.file_size_limit, c.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      machine::Machine m(Reported());
      // The save is a statement of its own: within one `+` expression errors_reported() might be
      // evaluated before the save had run.
      const std::string result = Save(dir / c.path);
      return result + (m.errors_reported() ? ", reported" : ", not reported");
    });
    EXPECT_EQ(r.signal(), 0) << c.name;
    EXPECT_EQ(r.out, c.out + ", reported") << c.name << ": the run will exit with code 2";
    EXPECT_NE(r.err.find("feldhell: cannot save " + (dir / c.path).string() + " (" + c.reason + ")"),
              std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": one line: " << r.err;
    if (!c.kept.empty()) {
      EXPECT_EQ(e2e::ReadFile(dir / c.kept), kOld) << c.name;
    }
    EXPECT_EQ(Names(dir.path()), before) << c.name << ": nothing left behind";
  }
}

// The hook is handed only the step it has reached, so the step to die at comes to it through this
// variable. The child sets it before the save begins.
dos::SaveStep stop_at = dos::SaveStep::kTemporaryWritten;

void KillAtTheStep(dos::SaveStep step) {
  // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy up: the directory
  // stays as it was at that step.
  if (step == stop_at) kill(getpid(), SIGKILL);
}

TEST(DosFilesWrite, AProcessKilledMidSaveLeavesOneWholeStationFile) {
  struct Case {
    const char* name;
    dos::SaveStep step;
    std::string station;    // CALLSIGN.TXT afterwards
    std::size_t temporaries;  // whole new files left beside it
  };
  // Killed before the rename, the name still holds kOld and the finished temporary lies beside it
  // with kNew. Killed after it, the name holds kNew and no temporary is left.
  const Case cases[] = {
      {"before the rename", dos::SaveStep::kTemporaryWritten, kOld, 1},
      {"after the rename", dos::SaveStep::kRenamed, kNew, 0},
  };
  for (const Case& c : cases) {
    e2e::Dir dir;
    e2e::WriteFile(dir / kStation, kOld);
    const child::Result r = child::Run([&] {
      // With the child moved into the directory, the save is given a bare file name, so a path
      // without a directory part is covered as well. If chdir fails the child ends without a
      // signal, and the check below prints this text.
      if (chdir(dir.path().c_str()) != 0) return std::string("no directory");
      stop_at = c.step;
      dos::SetSaveStepHook(KillAtTheStep);
      machine::Machine m(Reported());
      return Save(kStation);
    });
    ASSERT_EQ(r.signal(), SIGKILL) << c.name << ": " << r.out;
    EXPECT_EQ(e2e::ReadFile(dir / kStation), c.station) << c.name;
    const std::vector<std::string> strays = Others(dir.path(), {kStation});
    ASSERT_EQ(strays.size(), c.temporaries) << c.name;
    for (const std::string& name : strays) EXPECT_EQ(e2e::ReadFile(dir / name), kNew) << c.name;

    // The program starts on the station file as it stands, and saves over it again.
    const e2e::Result run = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--duration",
                                           "0.5", "--screenshot", "rx.png"});
    EXPECT_EQ(run.code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(e2e::ReadPng(dir / "rx.png").width, 640) << c.name << ": no call sign prompt";
    EXPECT_EQ(e2e::ReadFile(dir / kStation), c.station) << c.name;
    machine::Machine m(Reported());
    // The hook was set in the child only, so this save in the test's own process runs to its end.
    // Its two lines are those of kOld.
    EXPECT_EQ(SaveLines(dir / kStation, "G4ABC", "NONE"), "fclose 0") << c.name;
    EXPECT_EQ(e2e::ReadFile(dir / kStation), kOld) << c.name;
  }
}

// What the program reads of a file: fgetc until EOF, in a child (a read that never ends must
// not hold the test), with whether an error was reported. "no stream" when the open failed.
child::Result ReadThrough(const std::string& path) {
  return child::Run([&] {
    machine::Machine m(Reported());
    dos::FILE* in = dos::fopen(path.c_str(), "rt");
    std::string text = in ? "read " : "no stream";
    if (in) {
      // `c` stays an int until it has been compared with EOF; as a char, a byte of 0xFF could be
      // taken for the end.
      for (int c = dos::fgetc(in); c != EOF; c = dos::fgetc(in)) text += static_cast<char>(c);
      dos::fclose(in);
    }
    return text + (m.errors_reported() ? ", reported" : "");
  });
}

TEST(DosFilesRead, OnlyRegularFilesAreReadAndAtMost64KiBOfThem) {
  const std::size_t cap = 64 * 1024;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;  // makes "F"
    std::string out;
    const char* says;  // on standard error; "" for nothing
  };
  // `out` ends in ", reported" only where the file is refused. The file of 65537 bytes yields its
  // first 65536 and a message, but does not count as an error; a missing file gives neither
  // message nor error.
  const Case cases[] = {
      {"a regular file, any line ends", [](const fs::path& d) { e2e::WriteFile(d / "F", "A B\r\nC\n"); },
       "read A B\r\nC\n", ""},
      {"a link to a regular file",
       [](const fs::path& d) {
         e2e::WriteFile(d / "real", "TEXT");
         fs::create_symlink("real", d / "F");
       },
       "read TEXT", ""},
      {"exactly 64 KiB", [cap](const fs::path& d) { e2e::WriteFile(d / "F", std::string(cap, 'a')); },
       "read " + std::string(cap, 'a'), ""},
      {"one byte more than 64 KiB",
       [cap](const fs::path& d) { e2e::WriteFile(d / "F", std::string(cap, 'a') + "b"); },
       "read " + std::string(cap, 'a'), "is longer than 64 KiB"},
      {"a FIFO", [](const fs::path& d) { mkfifo((d / "F").c_str(), 0600); }, "no stream, reported",
       "is not a regular file"},
      {"a link to /dev/zero", [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "F"); },
       "no stream, reported", "is not a regular file"},
      {"a directory", [](const fs::path& d) { fs::create_directory(d / "F"); }, "no stream, reported",
       "is not a regular file"},
      // The program tells of a file that is not there itself.
      {"a missing file", [](const fs::path&) {}, "no stream", ""},
      {"a dangling link", [](const fs::path& d) { fs::create_symlink("nothing", d / "F"); }, "no stream",
       ""},
  };
  for (const Case& c : cases) {
    e2e::Dir dir;
    c.setup(dir.path());
    const std::string path = dir / "F";
    const child::Result r = ReadThrough(path);
    EXPECT_EQ(r.signal(), 0) << c.name << ": the open or the read did not end";
    // The sizes are compared first and the texts through EXPECT_TRUE, with 40 characters shown, so
    // that a failure does not print 64 KiB twice.
    EXPECT_EQ(r.out.size(), c.out.size()) << c.name;
    EXPECT_TRUE(r.out == c.out) << c.name << ": " << r.out.substr(0, 40);
    if (c.says[0] == '\0') {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      // rfind with position 0 can match at the very start only, so this checks that the line
      // begins with the program's name and the path.
      EXPECT_EQ(r.err.rfind("feldhell: " + path + " ", 0), 0u) << c.name << ": " << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    }
  }
}

TEST(DosFilesRead, WordsAreReadFromTheBoundedText) {
  // A station file of a long run of blanks: the words after 64 KiB are never reached.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  };
  const std::size_t cap = 64 * 1024;
  // "G4ABC" and "COM2" are 9 characters together, so cap - 9 blanks end the second word on byte
  // 65536, the last one read. With cap blanks it would start at offset 65541, beyond what is read.
  const Case cases[] = {
      {"two lines", "G4ABC\nCOM2\n", {"G4ABC", "COM2"}},
      {"the second word ends at the cap", "G4ABC" + std::string(cap - 9, ' ') + "COM2", {"G4ABC", "COM2"}},
      {"the second word past the cap", "G4ABC" + std::string(cap, ' ') + "COM2", {"G4ABC"}},
  };
  for (const Case& c : cases) {
    e2e::Dir dir;
    e2e::WriteFile(dir / kStation, c.text);
    const std::string path = dir / kStation;
    const child::Result r = child::Run([&] {
      machine::Machine m(Reported());
      dos::FILE* in = dos::fopen(path.c_str(), "rt");
      if (!in) return std::string("no stream");
      // Each word is closed with a semicolon, so "G4ABC;COM2;" cannot be confused with one long
      // word or with a word read in two pieces.
      std::string words;
      char word[10];
      while (dos::fscanf(in, "%s\n", word) == 1) words += std::string(word) + ";";
      dos::fclose(in);
      return words;
    });
    std::string expected;
    for (const std::string& w : c.words) expected += w + ";";
    EXPECT_EQ(r.out, expected) << c.name;
  }
}

}  // namespace
