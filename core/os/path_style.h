// How pure path functions read a path: the native style in production, the other one in
// tests, so the behaviour of both platforms is checked on either. Which one is native is the
// platform layer's to say.
#pragma once

namespace kv {

struct PathStyle {
  char sep = '/';
  bool slash_is_sep = false;  // '/' also separates (Windows reads it as '\')
  bool fold_case = false;     // identity keys ignore letter case (Windows)
};

inline constexpr PathStyle kPosixStyle{'/', false, false};
inline constexpr PathStyle kWindowsStyle{'\\', true, true};

#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = kWindowsStyle;
#else
inline constexpr PathStyle kNativeStyle = kPosixStyle;
#endif

}  // namespace kv
