#include "sim/models/exception_table.h"

#include <algorithm>

namespace sim {
namespace {

using namespace exception_numbers;

// B1.5.2: the system exceptions that have no enable of their own. MemManage, BusFault and
// UsageFault are enabled in SHCSR; 1 (Reset) and the reserved numbers are never taken here.
bool always_enabled(unsigned exception) {
  return exception == kNmi || exception == kHardFault || exception == kSvCall || exception == kDebugMonitor ||
         exception == kPendSv || exception == kSysTick;
}

}  // namespace

ExceptionTable::ExceptionTable() {
  for (unsigned e = 0; e < kFirstInterrupt; ++e) entries_[e].enabled = always_enabled(e);
}

int ExceptionTable::priority(unsigned exception) const {
  if (exception == kNmi) return -2;
  if (exception == kHardFault) return -1;
  return priority_byte(exception);
}

void ExceptionTable::set_priority(unsigned exception, std::uint8_t byte) {
  if (exception < kMemManage || exception >= kCount) return;
  entries_[exception].priority = byte & soc::kPriorityMask;
  recompute();
  update_active_priority();
}

void ExceptionTable::set_enabled(unsigned exception, bool on) {
  if (exception >= kCount || always_enabled(exception)) return;
  entries_[exception].enabled = on;
  update(exception);
}

void ExceptionTable::set_pending(unsigned exception, bool on) {
  if (exception >= kCount) return;
  entries_[exception].pending = on;
  update(exception);
}

void ExceptionTable::unpend(unsigned exception) {
  if (exception >= kCount) return;
  Entry &e = entries_[exception];
  e.pending = e.line && !e.active;
  update(exception);
}

void ExceptionTable::set_active(unsigned exception, bool on) {
  if (exception >= kCount) return;
  mark_active(exception, on);
  update(exception);
}

void ExceptionTable::mark_active(unsigned exception, bool on) {
  Entry &e = entries_[exception];
  if (e.active == on) return;
  e.active = on;
  if (on) {
    active_list_.push_back(exception);
  } else {
    std::erase(active_list_, exception);
  }
  update_active_priority();
}

void ExceptionTable::set_line(unsigned irq, bool level) {
  if (irq >= soc::kInterrupts) return;
  Entry &e = entries_[kFirstInterrupt + irq];
  // A rising edge pends even while active; a high line pends while idle.
  const bool pend = level && (!e.line || !e.active) && !e.pending;
  e.line = level;
  if (!pend) return;  // models report their line after every access; the line alone changes nothing
  e.pending = true;
  update(kFirstInterrupt + irq);
}

bool ExceptionTable::line(unsigned irq) const {
  return irq < soc::kInterrupts && entries_[kFirstInterrupt + irq].line;
}

void ExceptionTable::activate(unsigned exception) {
  if (exception >= kCount) return;
  entries_[exception].pending = false;
  mark_active(exception, true);
  update(exception);
}

void ExceptionTable::deactivate(unsigned exception) {
  if (exception >= kCount) return;
  Entry &e = entries_[exception];
  if (e.line) e.pending = true;
  mark_active(exception, false);
  update(exception);
}

bool ExceptionTable::candidate(unsigned exception) const {
  const Entry &e = entries_[exception];
  return e.enabled && e.pending && !e.active;
}

bool ExceptionTable::before(unsigned a, unsigned b) const {
  const int pa = priority(a), pb = priority(b);
  return pa < pb || (pa == pb && a < b);
}

void ExceptionTable::update(unsigned exception) {
  // Only `exception` changed: it either joins the candidates (and wins or not) or leaves them
  // (which matters only if it was the one offered). Every line change, IntEnable/IntDisable and
  // exception entry and return come here; only a priority change looks at them all.
  if (candidate(exception)) {
    if (offered_ == 0 || before(exception, offered_)) offered_ = exception;
  } else if (exception == offered_) {
    recompute();
  }
}

void ExceptionTable::recompute() {
  offered_ = 0;
  for (unsigned e = 1; e < kCount; ++e) {
    if (candidate(e) && (offered_ == 0 || before(e, offered_))) offered_ = e;
  }
}

void ExceptionTable::update_active_priority() {
  active_priority_ = kThreadPriority;
  for (unsigned e : active_list_) active_priority_ = std::min(active_priority_, priority(e));
}

unsigned ExceptionTable::highest_pending() const {
  unsigned best = 0;
  for (unsigned e = 1; e < kCount; ++e) {
    if (entries_[e].enabled && entries_[e].pending && (best == 0 || before(e, best))) best = e;
  }
  return best;
}

bool ExceptionTable::interrupt_pending() const {
  for (unsigned e = kFirstInterrupt; e < kCount; ++e) {
    if (entries_[e].pending) return true;
  }
  return false;
}

}  // namespace sim
