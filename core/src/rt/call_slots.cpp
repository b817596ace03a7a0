// The process-wide call slots. Never destroyed: a task ending during exit may still give a permit
// back.
#include "rt/call_slots.hpp"

namespace tolvane::rt {

CallSlots& call_slots() {
  static CallSlots* slots = new CallSlots(kCallSlots);
  return *slots;
}

}  // namespace tolvane::rt
