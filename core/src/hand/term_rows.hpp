// The list of terminals and jobs as its readers take it: the page (the terms event), the service
// (the information object, term_list). Built once per listing from the rows of the modules that own
// them (terminals and jobs) and reached through `HandHooks::term_records`.
//
// A row carries both of its JSON forms: the page's object, keys in the record's declared order, and
// the service's compact text, keys sorted, exactly as the whole message's dump would write the row.
// Rows are shared and never change once built, so the module that lists them may keep the row of a
// job that has ended (none of its fields can change any more) and hand the same row out again: the
// list goes out at every start and end of a job, and carries every job of the last ten minutes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane {

struct TermRow {
  std::uint32_t sid = 0;
  nlohmann::ordered_json page;  // the page's form
  std::string sorted_text;      // the service's form
};

using TermRowPtr = std::shared_ptr<const TermRow>;

// Both forms of one row from its page object.
TermRowPtr make_term_row(std::uint32_t sid, nlohmann::ordered_json page);

// One row as a plain value: copies of its texts, so it stays valid after its terminal or job is gone
// and is serialized without any lock. Terminals and jobs share one number space (sids from
// `take_sid`), so a list sorted by sid is totally ordered.
struct TermRecord {
  std::uint32_t sid = 0;
  std::string title;
  std::string cwd;
  std::string by;
  bool alive = false;
  std::uint64_t at = 0;                    // opening or start time, milliseconds since 1970
  std::optional<std::int64_t> exit_code;   // once known
  std::string kind;                        // "term" or "cmd"
  std::optional<std::string> command;      // jobs only
  std::optional<std::string> status;       // jobs only
  bool background = false;
  std::optional<std::string> job;          // jobs only: the job id
  std::optional<std::uint64_t> duration_ms;  // jobs only

  bool operator==(const TermRecord&) const = default;
};

// Both JSON forms of a record's row.
TermRowPtr make_term_row(const TermRecord& record);

// The page's form: one object per record with all thirteen keys in the order declared above (the
// page shows them as laid out), an absent value as null.
nlohmann::ordered_json term_record_to_value(const TermRecord& record);
nlohmann::ordered_json terms_to_value(const std::vector<TermRecord>& records);


struct TermRows {
  std::vector<TermRowPtr> rows;  // ascending by sid

  // The page's array of row objects.
  nlohmann::ordered_json page_value() const;
  // The service's array as a value, keys sorted (for messages built as values).
  nlohmann::json sorted_value() const;
  // The service's array as compact text: the rows' texts joined, without building any value.
  std::string sorted_text() const;
  // The same, appended to `out`; the bytes it adds.
  std::size_t sorted_text_bytes() const;
  void append_sorted_text(std::string& out) const;
};

// One list from the rows of each kind, ascending by sid.
TermRows merge_term_rows(std::vector<TermRowPtr> a, std::vector<TermRowPtr> b);

}  // namespace tolvane
