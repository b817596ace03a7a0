// The terminal registry: every terminal by sid, from its opening until it is closed or, once
// ended, pruned by a later opening; and the admission to the limit of live terminals.
//
// The `Hand` holds the registry as an opaque handle (`Hand::terminals`), made here on first use. Locks: the registry's lock is taken before one terminal's lock (its end time, its exit
// code) and never while a terminal lock is held; it is never held together with the job registry's
// lock, and nothing waits, kills or sends under it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hand/hand.hpp"
#include "hand/op_error.hpp"
#include "rt/expected.hpp"
#include "rt/locked.hpp"
#include "term/session.hpp"

namespace tolvane::term {

class TermRegistry {
 public:
  struct Table {
    std::map<std::uint32_t, TermPtr> terms;
    std::size_t opening = 0;  // places reserved by openings whose shell is being started
  };
  rt::Locked<Table> table;

  // Closes the terminals still registered, for an agent object that goes away.
  ~TermRegistry();
};

// The Hand's registry, made on first use.
TermRegistry& registry(Hand& hand);

// A place among the live terminals, held while a shell starts. Counting and reserving happen in one
// hold of the registry lock, so openings at the same moment cannot pass the limit together. Give
// it back by dropping it, or turn it into the terminal's entry with `register_term`.
class StartReservation {
 public:
  StartReservation() = default;
  StartReservation(StartReservation&& o) noexcept : hand_(std::exchange(o.hand_, nullptr)) {}
  StartReservation& operator=(StartReservation&&) = delete;
  ~StartReservation();

  // Empty when kMaxLiveTerminals terminals are alive or opening.
  static StartReservation reserve(Hand& hand);
  bool held() const { return hand_ != nullptr; }
  // Inserts the terminal under its sid in the same hold of the lock that ends the reservation.
  void register_term(TermPtr term);

 private:
  explicit StartReservation(Hand* h) : hand_(h) {}
  Hand* hand_ = nullptr;
};

// The refusal for a sid that names no terminal.
OpError term_not_found(std::uint64_t sid);

// The terminal `sid`. A sid above 4294967295 names none (it is never cut down to another number).
Expected<TermPtr, OpError> find_term(Hand& hand, std::uint64_t sid);

// Forgets the terminals that ended kEndedTermRetention or more before `now`.
void prune_ended_terms(Hand& hand, rt::AgeClock::time_point now = rt::AgeClock::now());

// Every registered terminal in ascending sid, copied under the lock.
std::vector<TermPtr> all_terms(Hand& hand);

// Takes the terminal `sid` out of the registry; null when there is none.
TermPtr remove_term(Hand& hand, std::uint32_t sid);

}  // namespace tolvane::term
