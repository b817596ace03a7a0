// The terminal registry (see registry.hpp).
#include "term/registry.hpp"

#include "term/terminal.hpp"

namespace tolvane::term {

TermRegistry::~TermRegistry() {
  std::map<std::uint32_t, TermPtr> left = table.with([](Table& t) { return std::move(t.terms); });
  // The agent is going away: terminals are left to the system's hang-up, never killed.
  for (auto& [sid, term] : left) release_session(*term);
}

TermRegistry& registry(Hand& hand) { return hand.terminals.get(); }

StartReservation::~StartReservation() {
  if (!hand_) return;
  registry(*hand_).table.with([](TermRegistry::Table& t) { --t.opening; });
}

StartReservation StartReservation::reserve(Hand& hand) {
  const bool ok = registry(hand).table.with([](TermRegistry::Table& t) {
    std::size_t busy = t.opening;
    for (const auto& [sid, term] : t.terms) {
      if (term->alive.load()) ++busy;
    }
    if (busy >= kMaxLiveTerminals) return false;
    ++t.opening;
    return true;
  });
  return ok ? StartReservation(&hand) : StartReservation();
}

void StartReservation::register_term(TermPtr term) {
  Hand* hand = std::exchange(hand_, nullptr);
  if (!hand) return;
  registry(*hand).table.with([&](TermRegistry::Table& t) {
    --t.opening;
    t.terms[term->sid] = std::move(term);
  });
}

OpError term_not_found(std::uint64_t sid) {
  return OpError::not_found("没有 " + std::to_string(sid) + " 号终端(可能已经关掉了)");
}

Expected<TermPtr, OpError> find_term(Hand& hand, std::uint64_t sid) {
  TermPtr found;
  if (sid <= 0xFFFF'FFFFull) {
    found = registry(hand).table.with([sid](const TermRegistry::Table& t) -> TermPtr {
      auto it = t.terms.find(static_cast<std::uint32_t>(sid));
      return it == t.terms.end() ? nullptr : it->second;
    });
  }
  if (!found) return unexpected(term_not_found(sid));
  return found;
}

void prune_ended_terms(Hand& hand, rt::AgeClock::time_point now) {
  std::vector<TermPtr> gone;  // freed after the lock is released
  registry(hand).table.with([&](TermRegistry::Table& t) {
    for (auto it = t.terms.begin(); it != t.terms.end();) {
      const auto ended = it->second->ended_at.copy();
      if (ended && now >= *ended && now - *ended >= kEndedTermRetention) {
        gone.push_back(std::move(it->second));
        it = t.terms.erase(it);
      } else {
        ++it;
      }
    }
  });
}

std::vector<TermPtr> all_terms(Hand& hand) {
  return registry(hand).table.with([](const TermRegistry::Table& t) {
    std::vector<TermPtr> out;
    out.reserve(t.terms.size());
    for (const auto& [sid, term] : t.terms) out.push_back(term);
    return out;
  });
}

TermPtr remove_term(Hand& hand, std::uint32_t sid) {
  return registry(hand).table.with([sid](TermRegistry::Table& t) -> TermPtr {
    auto it = t.terms.find(sid);
    if (it == t.terms.end()) return nullptr;
    TermPtr term = std::move(it->second);
    t.terms.erase(it);
    return term;
  });
}

}  // namespace tolvane::term
