/*
 * Keeps the list of handshakes not yet proved and decides whether a newcomer joins it, is refused
 * or takes another's place. arrive() looks at the address's wait first, then its share, the whole
 * budget and the random early drop. spoke() and listened() supply what hadItsChance() judges by;
 * authenticated(), wrongProof() and closed() end a handshake and update the mirrors, penalties and
 * strikes that later arrivals meet. An index equal to pending_.size() means "none" throughout.
 * Nothing here locks, so calls must not overlap.
 */
#include "mirror/admission.h"

#include <algorithm>

namespace Admission {

bool SeededChance::draw(unsigned numerator, unsigned denominator) {
  // Certain outcomes use up no random number, and a denominator of 0 must not reach the line
  // below, where denominator - 1 would wrap.
  if (denominator == 0 || numerator >= denominator) return true;
  return std::uniform_int_distribution<unsigned>(0, denominator - 1)(engine_) < numerator;
}

const char* verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Admit: return "admit";
    case Verdict::Waiting: return "waiting";
    case Verdict::AddressFull: return "address-full";
    case Verdict::Full: return "full";
    case Verdict::EarlyDrop: return "early-drop";
  }
  return "unknown";
}

Gate::Gate(Chance& chance, std::size_t budget, std::size_t remembered)
    : chance_(chance),
      budget_(std::max<std::size_t>(budget, 1)),
      rememberedMax_(std::max<std::size_t>(remembered, 1)) {
  pending_.reserve(budget_);
}

std::size_t Gate::pendingFrom(Address address) const {
  return static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.address == address; }));
}

const Gate::Record* Gate::recordOf(Address address, bool network) const {
  const Address key = network ? (address & NetworkMask) : address;
  for (const Record& record : penalties_) {
    if (record.network == network && record.address == key) return &record;
  }
  return nullptr;
}

std::int64_t Gate::waitOf(Address address, std::int64_t nowMs) const {
  // Starting from nowMs keeps the result from going negative when a wait is over. An address can
  // have its own entry and one for its /24; the later end counts.
  std::int64_t until = nowMs;
  for (const Record* record : {recordOf(address, false), recordOf(address, true)}) {
    if (record != nullptr) until = std::max(until, record->untilMs);
  }
  return until - nowMs;
}

bool Gate::mirrorsAddress(Address address) const {
  return std::any_of(mirrors_.begin(), mirrors_.end(), [&](const Mirror& m) { return m.address == address; });
}

bool Gate::hadItsChance(const Pending& pending, std::int64_t nowMs) const {
  if (nowMs - pending.sinceMs >= ProtectMs) return true;
  // Measured to the last listened(), not to nowMs: a hello may lie unread while the caller is
  // busy. Admitted at 1000, a silent handshake is still protected after a listened(1020), whatever
  // the time now, and loses that with listened(1025).
  return !pending.spoke && listened_ && listenedMs_ - pending.sinceMs >= SilentMs;
}

std::size_t Gate::evictable(bool only, Address address, std::int64_t nowMs) const {
  // pending_ is in the order admitted: the first match is the oldest.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (only && pending_[i].address != address) continue;
    if (hadItsChance(pending_[i], nowMs)) return i;
  }
  return pending_.size();
}

bool Gate::struck(Address address, std::int64_t nowMs) const {
  // A mark lapses by its age alone; its entry stays in strikes_ until it is renewed or replaced.
  return std::any_of(strikes_.begin(), strikes_.end(),
                     [&](const Strike& s) { return s.address == address && nowMs - s.atMs < StrikeMs; });
}

std::size_t Gate::struckSilent(std::int64_t nowMs) const {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (!pending_[i].spoke && struck(pending_[i].address, nowMs)) return i;
  }
  return pending_.size();
}

void Gate::strike(Address address, std::int64_t nowMs) {
  for (Strike& s : strikes_) {
    if (s.address != address) continue;
    // One entry per address, and its time only moves forward.
    s.atMs = std::max(s.atMs, nowMs);
    return;
  }
  if (strikes_.size() >= StrikesRemembered) {
    auto oldest = std::min_element(strikes_.begin(), strikes_.end(),
                                   [](const Strike& a, const Strike& b) { return a.atMs < b.atMs; });
    *oldest = {address, nowMs};
    return;
  }
  strikes_.push_back({address, nowMs});
}

void Gate::release(std::size_t at, std::int64_t nowMs) {
  // authenticated() and wrongProof() erase their entry themselves, so that a handshake that got as
  // far as a proof leaves no mark.
  if (!pending_[at].spoke) strike(pending_[at].address, nowMs);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::size_t Gate::find(unsigned id) const {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].id == id) return i;
  }
  return pending_.size();
}

bool Gate::earlyDrop(Address address) {
  const std::size_t from = budget_ / 2;
  // An address with nothing pending is not subject to the draw at all.
  if (pending_.size() < from || pendingFrom(address) == 0) return false;
  // One in (room left + 1) stays: at half the budget most do, one short of full none does.
  const std::size_t span = budget_ - from;
  // With a budget of 48, from and span are both 24: 24 pending give a refusal of 1 in 24, 35 give
  // 12 in 24, and 47 give 24 in 24. Since budget_ is at least 1, span is too.
  const std::size_t over = pending_.size() - from + 1;
  return chance_.draw(static_cast<unsigned>(std::min(over, span)), static_cast<unsigned>(span));
}

Decision Gate::arrive(unsigned id, Address address, std::int64_t nowMs) {
  Decision decision;
  decision.waitMs = waitOf(address, nowMs);
  // The draw is made only for a waiting address that is a mirror's. Winning it skips just the
  // wait: the limits below still apply, and waitMs stays set in the decision.
  if (decision.waitMs > 0 && !(mirrorsAddress(address) && chance_.draw(1, MirrorsAddressShare))) {
    decision.verdict = Verdict::Waiting;
    return decision;
  }
  std::size_t victim = pending_.size();
  // The share comes before the budget, so an address that has used up its share can only push out
  // a handshake of its own, even when the budget is full.
  if (pendingFrom(address) >= PerAddress) {
    victim = evictable(true, address, nowMs);
    if (victim == pending_.size()) {
      decision.verdict = Verdict::AddressFull;
      return decision;
    }
  } else if (pending_.size() >= budget_) {
    // A marked newcomer goes straight to evictable(); otherwise a crowd could keep pushing out its
    // own young handshakes and renewing its hold on the budget.
    victim = struck(address, nowMs) ? pending_.size() : struckSilent(nowMs);
    if (victim == pending_.size()) victim = evictable(false, address, nowMs);
    if (victim == pending_.size()) {
      decision.verdict = Verdict::Full;
      return decision;
    }
  } else if (earlyDrop(address)) {
    decision.verdict = Verdict::EarlyDrop;
    return decision;
  }
  if (victim != pending_.size()) {
    decision.evicts = true;
    // The id must be read before release() erases the entry and shifts those behind it. Releasing
    // before the push below keeps pending_ within the budget.
    decision.evicted = pending_[victim].id;
    release(victim, nowMs);
  }
  pending_.push_back({id, address, nowMs, false});
  return decision;
}

void Gate::spoke(unsigned id) {
  const std::size_t at = find(id);
  if (at != pending_.size()) pending_[at].spoke = true;
}

void Gate::listened(std::int64_t nowMs) {
  listenedMs_ = listened_ ? std::max(listenedMs_, nowMs) : nowMs;
  listened_ = true;
}

void Gate::authenticated(unsigned id) {
  const std::size_t at = find(id);
  if (at == pending_.size()) return;
  const Address address = pending_[at].address;
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
  // Only the address's own entry goes. One for its /24 stays, since it stands for other addresses
  // too, so this address can still have to wait.
  penalties_.erase(std::remove_if(penalties_.begin(), penalties_.end(),
                                  [&](const Record& record) { return !record.network && record.address == address; }),
                   penalties_.end());
  // The most recent mirrors' addresses, each once, the latest last.
  bool noticed = false;
  for (auto it = mirrors_.begin(); it != mirrors_.end(); ++it) {
    if (it->address != address) continue;
    // Carried over to the new entry, so that a mirror that reconnects doesn't make the next wrong
    // proof look like the first again.
    noticed = it->noticed;
    mirrors_.erase(it);
    break;
  }
  // By now the address's old entry is out, so a returning mirror doesn't push another one off a
  // full list.
  if (mirrors_.size() >= KnownMirrors) mirrors_.erase(mirrors_.begin());
  mirrors_.push_back({address, noticed});
}

void Gate::closed(unsigned id, std::int64_t nowMs) {
  const std::size_t at = find(id);
  if (at != pending_.size()) release(at, nowMs);
}

Gate::Record& Gate::recordFor(Address address, std::int64_t nowMs) {
  for (Record& record : penalties_) {
    if (!record.network && record.address == address) return record;
  }
  const Address network = address & NetworkMask;
  for (Record& record : penalties_) {
    if (record.network && record.address == network) return record;
  }
  if (penalties_.size() < rememberedMax_) {
    penalties_.push_back({address, false, 0, nowMs});
    return penalties_.back();
  }
  // Full: the address's /24 takes the place of every entry from it, keeping the most wrong
  // proofs and the latest wait among them.
  Record folded{network, true, 0, nowMs};
  // If the /24's entries have 3 and 5 wrong proofs, the folded one starts at 5, and wrongProof()
  // then makes it 6.
  std::size_t from = 0;
  for (const Record& record : penalties_) {
    if ((record.address & NetworkMask) != network) continue;
    folded.wrongProofs = std::max(folded.wrongProofs, record.wrongProofs);
    folded.untilMs = std::max(folded.untilMs, record.untilMs);
    ++from;
  }
  if (from != 0) {
    penalties_.erase(std::remove_if(penalties_.begin(), penalties_.end(),
                                    [&](const Record& record) { return (record.address & NetworkMask) == network; }),
                     penalties_.end());
  } else {
    // Nothing of its /24 to fold: the entry whose wait ended first goes (while every one still
    // waits, the one whose wait ends soonest loses the least).
    auto forget = std::min_element(penalties_.begin(), penalties_.end(),
                                   [](const Record& a, const Record& b) { return a.untilMs < b.untilMs; });
    *forget = penalties_.back();
    // The last entry fills the gap, which is allowed because the order of penalties_ carries no
    // meaning.
    penalties_.pop_back();
    folded = {address, false, 0, nowMs};
  }
  penalties_.push_back(folded);
  return penalties_.back();
}

Penalty Gate::wrongProof(unsigned id, std::int64_t nowMs) {
  Penalty penalty;
  const std::size_t at = find(id);
  if (at == pending_.size()) return penalty;
  const Address address = pending_[at].address;
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
  Record& record = recordFor(address, nowMs);
  // The limit keeps the count from wrapping to 0, which would break the subtraction below; after
  // this line it is at least 1.
  if (record.wrongProofs < 1000000) ++record.wrongProofs;
  // FirstWaitMs doubled once per earlier wrong proof; past five doublings the cap holds anyway.
  const unsigned doublings = std::min(record.wrongProofs - 1, 15u);
  // Wrong proofs one to five cost 1000, 2000, 4000, 8000 and 16000 ms; the sixth would cost 32000
  // and is cut to 30000.
  penalty.waitMs = std::min<std::int64_t>(FirstWaitMs << doublings, MaxWaitMs);
  penalty.wrongProofs = record.wrongProofs;
  penalty.network = record.network;
  // A wait already running is never shortened, as when a folded entry brought a later end with it.
  record.untilMs = std::max(record.untilMs, nowMs + penalty.waitMs);
  for (Mirror& mirror : mirrors_) {
    if (mirror.address != address) continue;
    penalty.mirrorsAddress = true;
    penalty.firstAtMirrorsAddress = !mirror.noticed;
    mirror.noticed = true;
  }
  return penalty;
}

}  // namespace Admission
