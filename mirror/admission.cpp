/*
 * Decides from a list of pending handshakes and a table of penalties whether a new connection may
 * begin its handshake. arrive looks at the address's wait first, then its share, then the whole
 * budget, and stores an entry only when it admits. That entry leaves through authenticated,
 * wrongProof, closed or a later eviction, and the two proof outcomes also end or lengthen the
 * address's penalty. Nothing here locks, so calls from several threads need a lock outside.
 */
#include "mirror/admission.h"

#include <algorithm>

namespace Admission {

const char* verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Admit: return "admit";
    case Verdict::Waiting: return "waiting";
    case Verdict::AddressFull: return "address-full";
    case Verdict::Full: return "full";
  }
  return "unknown";
}

// Zero is raised to 1 for both: a budget of 0 would admit nobody, and a table size of 0 would make
// recordFor pick a record from an empty table.
Gate::Gate(std::size_t budget, std::size_t remembered)
    : budget_(std::max<std::size_t>(budget, 1)), rememberedMax_(std::max<std::size_t>(remembered, 1)) {
  pending_.reserve(budget_);
}

std::size_t Gate::pendingFrom(Address address) const {
  return static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.address == address; }));
}

// A record outlives its wait: past untilMs this gives 0, but the count stays, so the next wrong
// proof still doubles the wait.
std::int64_t Gate::waitOf(Address address, std::int64_t nowMs) const {
  for (const Record& record : penalties_) {
    if (record.address == address) return std::max<std::int64_t>(record.untilMs - nowMs, 0);
  }
  return 0;
}

std::size_t Gate::evictable(bool only, Address address, std::int64_t nowMs) const {
  // pending_ is in the order admitted: the first match is the oldest.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (only && pending_[i].address != address) continue;
    if (nowMs - pending_[i].sinceMs >= ProtectMs) return i;
    // Anything later is younger still.
    break;
  }
  return pending_.size();
}

std::size_t Gate::find(unsigned id) const {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].id == id) return i;
  }
  return pending_.size();
}

Decision Gate::arrive(unsigned id, Address address, std::int64_t nowMs) {
  Decision decision;
  decision.waitMs = waitOf(address, nowMs);
  if (decision.waitMs > 0) {
    decision.verdict = Verdict::Waiting;
    return decision;
  }
  std::size_t victim = pending_.size();
  // The share is tested before the budget, so an address that has used its share can push out only
  // its own handshake, even when the budget is full too.
  if (pendingFrom(address) >= PerAddress) {
    victim = evictable(true, address, nowMs);
    if (victim == pending_.size()) {
      decision.verdict = Verdict::AddressFull;
      return decision;
    }
  } else if (pending_.size() >= budget_) {
    victim = evictable(false, address, nowMs);
    if (victim == pending_.size()) {
      decision.verdict = Verdict::Full;
      return decision;
    }
  }
  if (victim != pending_.size()) {
    decision.evicts = true;
    decision.evicted = pending_[victim].id;
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(victim));
  }
  // Appending keeps pending_ sorted by age as long as nowMs never goes back; evictable relies on
  // that order.
  pending_.push_back({id, address, nowMs});
  return decision;
}

void Gate::authenticated(unsigned id) {
  const std::size_t at = find(id);
  if (at == pending_.size()) return;
  const Address address = pending_[at].address;
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
  penalties_.erase(std::remove_if(penalties_.begin(), penalties_.end(),
                                  [&](const Record& record) { return record.address == address; }),
                   penalties_.end());
}

void Gate::closed(unsigned id) {
  const std::size_t at = find(id);
  if (at != pending_.size()) pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

Gate::Record& Gate::recordFor(Address address, std::int64_t nowMs) {
  for (Record& record : penalties_) {
    if (record.address == address) return record;
  }
  if (penalties_.size() >= rememberedMax_) {
    // Forget the entry idle longest: the one whose wait ended first. While every address still
    // waits, the one whose wait ends soonest loses the least.
    auto forget = std::min_element(penalties_.begin(), penalties_.end(),
                                   [](const Record& a, const Record& b) { return a.untilMs < b.untilMs; });
    *forget = penalties_.back();
    penalties_.pop_back();
  }
  penalties_.push_back({address, 0, nowMs});
  return penalties_.back();
}

Penalty Gate::wrongProof(unsigned id, std::int64_t nowMs) {
  Penalty penalty;
  const std::size_t at = find(id);
  // An id that is no longer pending, such as an evicted one, costs its address nothing.
  if (at == pending_.size()) return penalty;
  const Address address = pending_[at].address;
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
  Record& record = recordFor(address, nowMs);
  if (record.wrongProofs < 1000000) ++record.wrongProofs;
  // FirstWaitMs doubled once per earlier wrong proof; past five doublings the cap holds anyway.
  const unsigned doublings = std::min(record.wrongProofs - 1, 15u);
  // The first wrong proof costs 1000 ms, the fifth 1000 << 4 = 16000, and the sixth 32000, cut to
  // 30000.
  penalty.waitMs = std::min<std::int64_t>(FirstWaitMs << doublings, MaxWaitMs);
  penalty.wrongProofs = record.wrongProofs;
  record.untilMs = nowMs + penalty.waitMs;
  return penalty;
}

}  // namespace Admission
