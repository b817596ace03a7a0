// Lenient argument readers: see args.hpp. Only type tests and reads of already-typed values are
// used, so no nlohmann exception can arise.
#include "text/args.hpp"

namespace tolvane::text {

using nlohmann::json;

const json* arg_value(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> arg_string(const json& args, std::string_view key) {
  const json* v = arg_value(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::string arg_text(const json& args, std::string_view key) { return arg_string(args, key).value_or(""); }

bool arg_flag(const json& args, std::string_view key) {
  const json* v = arg_value(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint64_t> arg_count(const json& args, std::string_view key) {
  const json* v = arg_value(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

double arg_wait(const json& args, std::string_view key) {
  const json* v = arg_value(args, key);
  if (v == nullptr || !v->is_number()) return 0.0;
  return v->get<double>();
}

std::uint32_t id_value(const json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
  }
  return 0;
}

std::uint32_t arg_id(const json& args, std::string_view key) { return id_value(arg_value(args, key)); }

std::uint32_t arg_sid(const json& args, std::string_view key) {
  const std::optional<std::uint64_t> n = arg_count(args, key);
  return n && *n <= 0xFFFF'FFFFull ? static_cast<std::uint32_t>(*n) : 0;
}

}  // namespace tolvane::text
