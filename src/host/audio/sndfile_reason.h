// libsndfile's error texts as the detail after a colon in our own messages: without its
// "System error : " or "Error : " in front and its full stop at the end.
#pragma once

#include <sndfile.h>

#include <string>
#include <string_view>

namespace host {

inline std::string SndfileReason(std::string_view text) {
  for (std::string_view prefix : {"System error : ", "Error : ", "Error: "}) {
    if (text.substr(0, prefix.size()) == prefix) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n'))
    text.remove_suffix(1);
  return std::string(text);
}

// `file` null: the reason the last sf_open failed.
inline std::string SndfileReason(SNDFILE* file) { return SndfileReason(std::string_view(sf_strerror(file))); }

}  // namespace host
