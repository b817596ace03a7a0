// Rows of the terminal and job list in their two forms (see term_rows.hpp).
#include "hand/term_rows.hpp"

#include <algorithm>
#include <iterator>

#include "text/json.hpp"

namespace tolvane {
namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

TermRowPtr make_term_row(std::uint32_t sid, nlohmann::ordered_json page) {
  auto row = std::make_shared<TermRow>();
  row->sid = sid;
  // The sorted form is the page's object converted to a map, as the whole message's dump would.
  row->sorted_text = text::dump_compact(nlohmann::json(page));
  row->page = std::move(page);
  return row;
}

nlohmann::ordered_json TermRows::page_value() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(rows.size());
  for (const auto& row : rows) out.push_back(row->page);
  return out;
}

nlohmann::json TermRows::sorted_value() const {
  nlohmann::json out = nlohmann::json::array();
  out.get_ref<nlohmann::json::array_t&>().reserve(rows.size());
  for (const auto& row : rows) out.push_back(nlohmann::json(row->page));
  return out;
}

std::size_t TermRows::sorted_text_bytes() const {
  std::size_t size = 2;
  for (const auto& row : rows) size += row->sorted_text.size() + 1;
  return size;
}

void TermRows::append_sorted_text(std::string& out) const {
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += rows[i]->sorted_text;
  }
  out += ']';
}

std::string TermRows::sorted_text() const {
  std::string out;
  out.reserve(sorted_text_bytes());
  append_sorted_text(out);
  return out;
}

nlohmann::ordered_json term_record_to_value(const TermRecord& r) {
  return {
      {"sid", r.sid},
      {"title", r.title},
      {"cwd", r.cwd},
      {"by", r.by},
      {"alive", r.alive},
      {"at", r.at},
      {"exit_code", or_null(r.exit_code)},
      {"kind", r.kind},
      {"command", or_null(r.command)},
      {"status", or_null(r.status)},
      {"background", r.background},
      {"job", or_null(r.job)},
      {"duration_ms", or_null(r.duration_ms)},
  };
}

TermRowPtr make_term_row(const TermRecord& record) { return make_term_row(record.sid, term_record_to_value(record)); }

nlohmann::ordered_json terms_to_value(const std::vector<TermRecord>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(term_record_to_value(r));
  return out;
}

TermRows merge_term_rows(std::vector<TermRowPtr> a, std::vector<TermRowPtr> b) {
  TermRows out;
  out.rows.reserve(a.size() + b.size());
  std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()), std::make_move_iterator(b.begin()),
             std::make_move_iterator(b.end()), std::back_inserter(out.rows),
             [](const TermRowPtr& x, const TermRowPtr& y) { return x->sid < y->sid; });
  return out;
}

}  // namespace tolvane
