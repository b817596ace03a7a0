#include "shell/tray_text.hpp"

#include <variant>

namespace tolvane::shell {

std::string_view status_text(const LinkStatus& status, bool paused) {
  struct Text {
    bool paused;
    std::string_view operator()(const LinkLoggedOut&) const { return "未登录"; }
    std::string_view operator()(const LinkLinking&) const { return "正在登录…"; }
    std::string_view operator()(const LinkConnecting& c) const {
      return c.attempt == 0 ? "正在连接…" : "连接断开,正在重连…";
    }
    std::string_view operator()(const LinkOnline&) const { return paused ? "已暂停" : "已连接"; }
  };
  return std::visit(Text{paused}, status);
}

std::string_view pause_text(bool paused) { return paused ? "继续(让Tolvane可以操作这台电脑)" : "暂停Tolvane助手"; }

std::string status_line(const LinkStatus& status, bool paused) {
  std::string line = "Tolvane助手 · ";
  line += status_text(status, paused);
  return line;
}

}  // namespace tolvane::shell
