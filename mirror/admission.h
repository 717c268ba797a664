// Who may start a handshake with the source, with no socket and no operating system: the source
// asks the Gate about each connection it accepts and tells it how each pending handshake ended;
// times are milliseconds of one monotonic clock (clockMs() in the program), passed in.
//
// The rules, so that strangers on the LAN can't keep a mirror out:
//  - Handshakes not yet proved have a budget of their own, apart from the authenticated
//    mirrors' slots, and at most PerAddress of them come from one address.
//  - A newcomer that finds its address's share or the whole budget taken may push out the
//    oldest pending handshake (of its address, or of all) only when that one has had ProtectMs
//    to answer; otherwise the newcomer is refused. A mirror whose proof takes a network round
//    trip is never pushed out by a flood of newer connections.
//  - A wrong proof makes its address wait before its next handshake: FirstWaitMs, doubling with
//    each further wrong proof up to MaxWaitMs. The address's connections are refused meanwhile.
//    A proof that checks out ends the address's penalty.
// What the Gate remembers is bounded: the pending handshakes by the budget, the penalised
// addresses by a table that forgets the longest idle entry when a new one needs room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Admission {

using Address = std::uint32_t;  // an IPv4 address, host byte order

constexpr std::size_t PerAddress = 2;
constexpr std::int64_t ProtectMs = 250;
constexpr std::int64_t FirstWaitMs = 1000;
constexpr std::int64_t MaxWaitMs = 30000;
// Room for 16 handshakes at once: eight busy addresses' share.
constexpr std::size_t DefaultBudget = 16;
constexpr std::size_t DefaultRemembered = 1024;

enum class Verdict {
  Admit,
  Waiting,      // the address waits after wrong proofs
  AddressFull,  // PerAddress handshakes of this address pending, none older than ProtectMs
  Full,         // the budget is taken, no handshake older than ProtectMs
};

const char* verdictName(Verdict verdict);

struct Decision {
  Verdict verdict = Verdict::Admit;
  bool evicts = false;       // admitted in place of the pending handshake `evicted`
  unsigned evicted = 0;      // the caller closes it; the Gate has let it go already
  std::int64_t waitMs = 0;   // Waiting: how much longer the address waits
};

// What a wrong proof cost its address.
struct Penalty {
  unsigned wrongProofs = 0;  // since the address's last proof that checked out
  std::int64_t waitMs = 0;   // before its next handshake
};

class Gate {
 public:
  explicit Gate(std::size_t budget = DefaultBudget, std::size_t remembered = DefaultRemembered);

  // A new connection `id` from `address`. Admitted, it counts as pending until authenticated(),
  // wrongProof() or closed() names it, or a later arrival evicts it.
  Decision arrive(unsigned id, Address address, std::int64_t nowMs);

  // The pending handshake `id` proved itself: it leaves the budget, its address's penalty ends.
  void authenticated(unsigned id);
  // The pending handshake `id` gave a wrong proof: it leaves the budget, its address waits.
  Penalty wrongProof(unsigned id, std::int64_t nowMs);
  // The pending handshake `id` ended otherwise (timeout, bad frame, gone). Unknown ids are ignored.
  void closed(unsigned id);

  std::size_t pending() const { return pending_.size(); }
  std::size_t pendingFrom(Address address) const;
  std::size_t remembered() const { return penalties_.size(); }
  // How much longer `address` waits (0: none).
  std::int64_t waitOf(Address address, std::int64_t nowMs) const;

 private:
  struct Pending {
    unsigned id;
    Address address;
    std::int64_t sinceMs;
  };
  struct Record {
    Address address;
    unsigned wrongProofs;
    std::int64_t untilMs;  // its connections are refused until then
  };

  // The oldest pending handshake (of `address` alone when `only`) that is old enough to go;
  // pending_.size() when there is none.
  std::size_t evictable(bool only, Address address, std::int64_t nowMs) const;
  std::size_t find(unsigned id) const;
  Record& recordFor(Address address, std::int64_t nowMs);

  std::size_t budget_;
  std::size_t rememberedMax_;
  std::vector<Pending> pending_;  // in the order admitted
  std::vector<Record> penalties_;
};

}  // namespace Admission
