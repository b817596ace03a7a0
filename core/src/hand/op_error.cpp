// Operation error codes, the shared constructors and the mapping of system errors to codes.
#include "hand/op_error.hpp"

#include <cerrno>

namespace tolvane {
namespace {

constexpr std::string_view kCommandsOff = "用户在「Tolvane助手」里关闭了运行命令";
constexpr std::string_view kNotFound = "文件或文件夹不存在";
constexpr std::string_view kOsDenied = "系统拒绝访问(权限不够;macOS 上可能要在「系统设置 → 隐私与安全性」里给「Tolvane助手」授权):{}";
constexpr std::string_view kExists = "目标已经存在";

bool is_os_error(const std::error_code& e) {
  return e.category() == std::system_category() || e.category() == std::generic_category();
}

}  // namespace

std::string_view code_text(OpCode code) {
  switch (code) {
    case OpCode::bad_request: return "bad_request";
    case OpCode::denied: return "denied";
    case OpCode::not_found: return "not_found";
    case OpCode::exists: return "exists";
    case OpCode::io: return "io";
    case OpCode::os_denied: return "os_denied";
    case OpCode::paused: return "paused";
    case OpCode::busy: return "busy";
    case OpCode::internal_replied: return "_replied";
    case OpCode::internal_aborted: return "_aborted";
    case OpCode::internal_io: return "_io";
  }
  return "io";
}

bool is_internal(OpCode code) { return code_text(code).starts_with('_'); }

OpError bad_request_error(std::string message) { return OpError::bad_request(std::move(message)); }

OpError commands_disabled_error() { return OpError::denied(std::string(kCommandsOff)); }

std::string io_error_text(const std::error_code& error) {
  if (!is_os_error(error)) return error.message();
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

OpError io_error_code(const std::error_code& error) {
  if (is_os_error(error)) {
    switch (error.value()) {
      case ENOENT: return OpError::not_found(std::string(kNotFound));
      case EACCES:
      case EPERM: {
        std::string m(kOsDenied);
        m.replace(m.find("{}"), 2, io_error_text(error));
        return OpError::os_denied(std::move(m));
      }
      case EEXIST: return OpError::exists(std::string(kExists));
      default: break;
    }
  }
  return OpError::io(io_error_text(error));
}

}  // namespace tolvane
