// Who may start a handshake with the source, with no socket and no operating system: the source
// asks the Gate about each connection it accepts and tells it how each pending handshake goes
// and ends; times are milliseconds of one monotonic clock (clockMs() in the program), passed in,
// and the Gate's random draws come from a Chance the caller passes in (seeded from the system's
// random numbers in the program, scripted in the tests).
//
// The rules, so that a crowd of strangers on the LAN, from however many addresses, can't keep a
// mirror out. A mirror sends its hello as soon as it is connected and proves itself one round
// trip later; a stranger that only connects says nothing at all.
//  - Handshakes not yet proved have a budget of their own, apart from the authenticated
//    mirrors' slots, and at most PerAddress of them come from one address.
//  - A newcomer that finds its address's share or the whole budget taken pushes out the oldest
//    pending handshake (of its address, or of all) that has had its chance: a silent one that
//    had SilentMs and still had sent nothing when the source last read every pending
//    handshake's input (listened()), or any that had ProtectMs. Otherwise it is refused. So a
//    silent crowd holds the budget for one round trip each, not for its whole handshake time:
//    the budget turns over as fast as the source reads, every newcomer has about the same
//    chance, and a mirror, once admitted, has its hello read before anything can push it out
//    and then ProtectMs for its proof.
//  - An address one of whose handshakes ended without a word (pushed out silent, or closed or
//    timed out before it sent anything) is marked for StrikeMs: it is one of a silent crowd.
//    A newcomer from an unmarked address (a reconnecting mirror's, whose handshakes prove
//    themselves) that finds the budget taken may push out any silent handshake of a marked
//    address, however young. So however the crowd times its connections, a mirror's try finds
//    room, while newcomers of the crowd only take the places that had their chance.
//  - Random early drop of a second handshake from one address as the budget fills (like
//    OpenSSH's MaxStartups): from half the budget pending on, a newcomer whose address has one
//    pending already is refused with a chance that grows to certainty as the budget fills, so
//    that a few addresses can't take the room a fresh one (a reconnecting mirror) needs.
//  - A wrong proof makes its address wait before its next handshake: FirstWaitMs, doubling with
//    each further wrong proof up to MaxWaitMs. The address's connections are refused meanwhile,
//    but for an address a mirror proved itself from (in this run): there a stranger shares the
//    mirror's address (a program on the gauge's PC, a host behind the same NAT), so one try in
//    MirrorsAddressShare goes through even while it waits, whatever the stranger's rate, and
//    the mirror's tries keep that chance. A proof that checks out ends the address's penalty.
// What the Gate remembers is bounded: the pending handshakes by the budget, the mirrors'
// addresses by KnownMirrors, the marked addresses by StrikesRemembered (the oldest mark goes), the penalised addresses by a table of `remembered` entries. Once
// that table is full, a new address's penalty goes to its whole /24, which then takes the place
// of every entry of that /24 (one entry for a crowd from one network); only when its /24 has no
// entry to fold does the entry whose wait ended first go. So a crowd from more addresses than
// the table holds still waits, network by network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace Admission {

using Address = std::uint32_t;  // an IPv4 address, host byte order

constexpr std::size_t PerAddress = 2;
constexpr std::int64_t SilentMs = 25;
constexpr std::int64_t ProtectMs = 250;
constexpr std::int64_t FirstWaitMs = 1000;
constexpr std::int64_t MaxWaitMs = 30000;
constexpr std::int64_t StrikeMs = 1000;
constexpr std::size_t StrikesRemembered = 1024;
constexpr unsigned MirrorsAddressShare = 2;
constexpr std::size_t KnownMirrors = 16;
// Room for 48 handshakes at once, within what one wait of the source's loop can watch beside its
// listener and its mirrors.
constexpr std::size_t DefaultBudget = 48;
constexpr std::size_t DefaultRemembered = 1024;
constexpr Address NetworkMask = 0xFFFFFF00;  // a /24

// The Gate's random draws.
class Chance {
 public:
  virtual ~Chance() = default;
  // True with the chance `numerator` in `denominator` (0 < numerator <= denominator).
  virtual bool draw(unsigned numerator, unsigned denominator) = 0;
};

// Draws from a seeded generator.
class SeededChance : public Chance {
 public:
  explicit SeededChance(std::uint64_t seed) : engine_(seed) {}
  bool draw(unsigned numerator, unsigned denominator) override;

 private:
  std::mt19937_64 engine_;
};

enum class Verdict {
  Admit,
  Waiting,      // the address waits after wrong proofs
  AddressFull,  // PerAddress handshakes of this address pending, none that had its chance
  Full,         // the budget is taken, no handshake that had its chance
  EarlyDrop,    // a second handshake of its address, drawn out as the budget fills
};

const char* verdictName(Verdict verdict);

struct Decision {
  Verdict verdict = Verdict::Admit;
  bool evicts = false;       // admitted in place of the pending handshake `evicted`
  unsigned evicted = 0;      // the caller closes it; the Gate has let it go already
  std::int64_t waitMs = 0;   // Waiting, and an Admit through a mirror's address's share: how much longer it waits
};

// What a wrong proof cost its address.
struct Penalty {
  unsigned wrongProofs = 0;     // since the address's (or its /24's) last proof that checked out
  std::int64_t waitMs = 0;      // before its next handshake
  bool network = false;         // counted for the address's whole /24 (the table was full)
  bool mirrorsAddress = false;  // a mirror proved itself from this address before
  bool firstAtMirrorsAddress = false;  // ... and this is the first wrong proof from there
};

class Gate {
 public:
  explicit Gate(Chance& chance, std::size_t budget = DefaultBudget, std::size_t remembered = DefaultRemembered);

  // A new connection `id` from `address`. Admitted, it counts as pending until authenticated(),
  // wrongProof() or closed() names it, or a later arrival evicts it.
  Decision arrive(unsigned id, Address address, std::int64_t nowMs);

  // The pending handshake `id` has sent its first bytes.
  void spoke(unsigned id);
  // The caller has read what every pending handshake had sent when it began, at `nowMs`.
  void listened(std::int64_t nowMs);

  // The pending handshake `id` proved itself: it leaves the budget, its address's penalty ends
  // and its address is a mirror's.
  void authenticated(unsigned id);
  // The pending handshake `id` gave a wrong proof: it leaves the budget, its address waits.
  Penalty wrongProof(unsigned id, std::int64_t nowMs);
  // The pending handshake `id` ended otherwise (timeout, bad frame, gone) at `nowMs`. Unknown ids
  // are ignored.
  void closed(unsigned id, std::int64_t nowMs);

  std::size_t pending() const { return pending_.size(); }
  std::size_t pendingFrom(Address address) const;
  std::size_t remembered() const { return penalties_.size(); }
  std::size_t budget() const { return budget_; }
  // How much longer `address` waits (0: none), by its own entry or its /24's.
  std::int64_t waitOf(Address address, std::int64_t nowMs) const;
  bool mirrorsAddress(Address address) const;
  // Whether one of the address's handshakes ended without a word within StrikeMs.
  bool struck(Address address, std::int64_t nowMs) const;

 private:
  struct Pending {
    unsigned id;
    Address address;
    std::int64_t sinceMs;
    bool spoke;
  };
  struct Record {
    Address address;  // the address, or with `network` its /24
    bool network;
    unsigned wrongProofs;
    std::int64_t untilMs;  // its connections are refused until then
  };
  struct Strike {
    Address address;
    std::int64_t atMs;
  };
  struct Mirror {
    Address address;
    bool noticed;  // a wrong proof from it was reported
  };

  bool hadItsChance(const Pending& pending, std::int64_t nowMs) const;
  // The oldest pending handshake (of `address` alone when `only`) that had its chance;
  // pending_.size() when there is none.
  std::size_t evictable(bool only, Address address, std::int64_t nowMs) const;
  // The oldest silent pending handshake of a marked address; pending_.size() when there is none.
  std::size_t struckSilent(std::int64_t nowMs) const;
  void strike(Address address, std::int64_t nowMs);
  // Lets the pending handshake at `at` go; one that never spoke marks its address.
  void release(std::size_t at, std::int64_t nowMs);
  std::size_t find(unsigned id) const;
  const Record* recordOf(Address address, bool network) const;
  Record& recordFor(Address address, std::int64_t nowMs);
  bool earlyDrop(Address address);

  Chance& chance_;
  std::size_t budget_;
  std::size_t rememberedMax_;
  bool listened_ = false;     // listened() was called ...
  std::int64_t listenedMs_ = 0;  // ... with this time at the latest
  std::vector<Pending> pending_;  // in the order admitted
  std::vector<Record> penalties_;
  std::vector<Strike> strikes_;
  std::vector<Mirror> mirrors_;   // most recent last
};

}  // namespace Admission
