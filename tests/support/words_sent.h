// Our own transmission's words and when each went out, for tests that check which of them a
// run read: typed ahead and sent by F10 at 0.5 s, 2.5 characters a second.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace e2e {

struct SentWord {
  std::string word;
  double begins_s = 0;  // machine time
  double ends_s = 0;
};

// The words of `text` (one space after each) that began at or after `from_s` and ended before
// `until_s`. On real time the machine's time runs behind the run's own from its start: a word
// begun at machine time T reaches the receiver no earlier than T after the run was started.
inline std::vector<SentWord> WordsSentBetween(const std::string& text, double from_s, double until_s) {
  std::vector<SentWord> words;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    const SentWord word{text.substr(begin, end - begin), 0.5 + static_cast<double>(begin) / 2.5,
                        0.5 + static_cast<double>(end) / 2.5};
    if (word.begins_s >= from_s && word.ends_s < until_s && !word.word.empty()) words.push_back(word);
    begin = end + 1;
  }
  return words;
}

// What a --text-out file read, its times left out, its lines joined by a space.
inline std::string TextRead(const fs::path& path) {
  std::string read;
  for (const std::string& line : Lines(ReadFile(path))) read += line.substr(line.find(' ') + 1) + " ";
  return read;
}

// A station clicked on at `clicked_s`, sending `text` until 30 s: every word it began a
// second after the click is in `read`, and there were at least 8 of them.
inline void ExpectEveryWordFromASecondAfterTheClick(const std::string& read, const std::string& text, double clicked_s) {
  const std::vector<SentWord> words = WordsSentBetween(text, clicked_s + 1.0, 30);
  for (const SentWord& w : words) {
    EXPECT_NE(read.find(w.word), std::string::npos)
        << w.word << " (begun at " << w.begins_s << " s, clicked at " << clicked_s << " s) in: " << read;
  }
  EXPECT_GE(words.size(), 8u) << "clicked at " << clicked_s << " s";
}

}  // namespace e2e
