// The bounds of a terminal's size that the service may ask for, at term_open and term_resize: one
// rule for the terminal module, which applies them, and the tunnel, which reads the request.
#pragma once

namespace tolvane {

inline constexpr int kMinTermCols = 20;
inline constexpr int kMaxTermCols = 400;
inline constexpr int kMinTermRows = 5;
inline constexpr int kMaxTermRows = 200;

}  // namespace tolvane
