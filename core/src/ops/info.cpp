// The information object, built on the caller's thread; it reads the file system (canonical roots,
// the system version) but holds no lock while doing so.
//
// The message pushed to the service is written as text around the list's own text: the list carries
// every job of the last ten minutes and goes out at each start and end of a job, and its rows keep
// their text (hand/term_rows.hpp), so the push costs a copy of the rows instead of a value built,
// converted and dumped for each of them. The text is the one a dump of the whole message would give.
#include "ops/info.hpp"

#include <utility>

#include "hand/outbox.hpp"
#include "hand/term_rows.hpp"
#include "hand/ui_events.hpp"
#include "text/json.hpp"
#include "perms/path_policy.hpp"
#include "perms/sandbox.hpp"
#include "platform/system_info.hpp"
#include "text/utf8.hpp"

namespace tolvane::ops {
using nlohmann::json;

namespace {

constexpr const char* kTermsKey = "terms";

TermRows term_rows(Hand& hand) {
  if (hand.hooks.term_records) return hand.hooks.term_records(hand);
  return {};
}

// Every key of the object; `terms` holds a null for the list, which the callers fill in.
json info_fields(Hand& hand, const std::filesystem::path& sandbox_program) {
  HandConfig config = config_snapshot(hand);
  perms::PathPolicy policy = perms::build_policy(config, hand.config_dir);
  json roots = json::array();
  for (const auto& r : policy.roots) {
    roots.push_back({{"path", r.canonical ? text::decode_lossy(r.canonical->string()) : r.path},
                     {"write", r.write},
                     {"missing", !r.canonical.has_value()}});
  }
  return {
      {"roots", std::move(roots)},
      {"mode", to_string(config.mode)},
      {"commands", to_string(config.commands)},
      {"paused", config.paused},
      {"home", text::decode_lossy(policy.home.string())},
      {"shell", text::decode_lossy(platform::user_shell())},
      // As a command's start decides it: with the real program, only when the probe found that it
      // confines commands here, so the object never says more than the replies to `run` do.
      {"sandbox", sandbox_program == perms::kSandboxProgram ? perms::sandbox_in_force_for_start(config)
                                                            : perms::sandbox_in_force(config, sandbox_program)},
      {"os", platform::kOsName},
      {"os_version", platform::os_version()},
      {"user", platform::user_name()},
      {kTermsKey, nullptr},
      {"version", kAgentVersion},
      {"arch", platform::arch_name()},
  };
}

// {"info":{…},"t":"info"} in compact form, keys in their sorted order, the list's text in place.
std::string info_message_text(const json& fields, const TermRows& rows) {
  std::string out;
  // The other keys take a few hundred bytes; the list is nearly all of it.
  out.reserve(rows.sorted_text_bytes() + 1024);
  out += "{\"info\":{";
  bool first = true;
  for (const auto& [key, value] : fields.items()) {
    if (!first) out += ',';
    first = false;
    out += text::dump_compact(json(key));
    out += ':';
    if (key == kTermsKey) {
      rows.append_sorted_text(out);
    } else {
      out += text::dump_compact(value);
    }
  }
  out += "},\"t\":\"info\"}";
  return out;
}

void offer_info(const OutboxSender& outbox, const json& fields, const TermRows& rows) {
  (void)outbox->offer(OutMessage::text(info_message_text(fields, rows)));
}

}  // namespace

json build_info(Hand& hand, const std::filesystem::path& sandbox_program) {
  json info = info_fields(hand, sandbox_program);
  info[kTermsKey] = term_rows(hand).sorted_value();
  return info;
}

void send_info(Hand& hand) {
  auto outbox = outbox_sender(hand);
  if (!outbox) return;
  const json fields = info_fields(hand, perms::kSandboxProgram);
  offer_info(*outbox, fields, term_rows(hand));
}

void resend_info(Hand& hand) {
  // The disk first, the list last: the list then is as new as it can be when it goes out. One
  // listing for the page and the service.
  const json fields = info_fields(hand, perms::kSandboxProgram);
  TermRows rows = term_rows(hand);
  broadcast(hand, ui::Terms{rows});
  if (auto outbox = outbox_sender(hand)) offer_info(*outbox, fields, rows);
}

void install_info_hooks(Hand& hand) {
  hand.hooks.send_info = [](Hand& h) { send_info(h); };
}

}  // namespace tolvane::ops
