// Terminal rows, the combined list and the hooks (see records.hpp).
#include "term/records.hpp"

#include "term/live.hpp"
#include "term/registry.hpp"
#include "term/terminal.hpp"

namespace tolvane::term {

TermRecord term_summary(const TermSession& term) {
  TermRecord r;
  r.sid = term.sid;
  r.title = term.title;
  r.cwd = term.cwd;
  r.by = term.by;
  r.alive = term.alive.load();
  r.at = term.at;
  r.exit_code = term.exit_code.copy();
  r.kind = "term";
  return r;
}

std::vector<TermRowPtr> terminal_rows(Hand& hand) {
  std::vector<TermRowPtr> out;
  for (const TermPtr& term : all_terms(hand)) out.push_back(make_term_row(term_summary(*term)));
  return out;
}

void install_term_hooks(Hand& hand) {
  (void)registry(hand);
  hand.hooks.resend_term_screens = [](Hand& h, const OutboxSender& outbox) { resend_term_screens(h, outbox); };
  hand.hooks.close_terminal = [](Hand& h, std::uint32_t sid) { return close_terminal(h, sid); };
}

}  // namespace tolvane::term
