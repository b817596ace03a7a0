// The terminals' rows of the one list in which terminals and jobs are shown (the settings window,
// the information object, the page's `terms` event, term_list), and the hooks of the agent object
// that the terminal module answers.
//
// A row is a plain value with copies of its texts, built under the terminal's own locks and
// serialized without any; a terminal's row is built anew at every listing.
#pragma once

#include <vector>

#include "hand/hand.hpp"
#include "hand/term_rows.hpp"
#include "term/session.hpp"

namespace tolvane::term {

// The row of one terminal: kind "term", background false, no command, status, job or duration.
TermRecord term_summary(const TermSession& term);

// The row of every registered terminal (ended ones included), ascending by sid, in both JSON forms.
std::vector<TermRowPtr> terminal_rows(Hand& hand);

// Fills the hooks that the terminal module answers: the repaint of watched terminals after a pause
// and the terminal half of closing by number. Makes the registry.
void install_term_hooks(Hand& hand);

}  // namespace tolvane::term
