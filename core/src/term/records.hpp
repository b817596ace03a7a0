// The terminals' rows of the one list in which terminals and jobs are shown (the settings window,
// the information object, the page's `terms` event, term_list), the combined list, and the hooks of
// the agent object that the terminal module answers.
//
// A row is a plain value with copies of its texts, built under the terminal's own locks and
// serialized without any; a terminal's row is built anew at every listing. The terminal registry's
// lock and the job registry's lock are taken one after the other, never together.
#pragma once

#include <vector>

#include "hand/hand.hpp"
#include "hand/term_rows.hpp"
#include "jobs/term_record.hpp"
#include "term/session.hpp"

namespace tolvane::term {

// The row of one terminal: kind "term", background false, no command, status, job or duration.
jobs::TermRecord term_summary(const TermSession& term);

// Every registered terminal (ended ones included) and every job the job registry keeps (pruning
// jobs ended long ago), in one list ascending by sid, as rows in both JSON forms.
TermRows list_terms(Hand& hand);

// Fills the hooks that the terminal module answers: the repaint of watched terminals after a pause,
// the rows of the list (terminals and jobs) and the terminal half of closing by number. Install it
// after the job hooks, whose list hook knows only jobs. Makes the registry.
void install_term_hooks(Hand& hand);

}  // namespace tolvane::term
