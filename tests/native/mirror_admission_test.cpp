// The source's admission rules (mirror/admission): who may start a handshake, who is pushed out
// for a newcomer (a silent one after a round trip, any after ProtectMs), the random early drop of
// an address's second handshake, how long an address waits after wrong proofs and what goes
// through from a mirror's address meanwhile, and that what the rules remember stays bounded, and
// keeps its protection, under crowds from many addresses. The rules' draws come from a scripted
// Chance here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mirror/admission.h"

using namespace Admission;

namespace {

constexpr Address A = 0x0A000001;  // 10.0.0.1
constexpr Address B = 0x0A000002;
constexpr Address C = 0x0A000003;
constexpr Address D = 0x0A000004;
constexpr Address E = 0x0A000005;

// Answers the draws from a script (then no), and keeps what was asked.
class ScriptedChance : public Chance {
 public:
  explicit ScriptedChance(std::vector<bool> answers = {}) : answers_(std::move(answers)) {}
  bool draw(unsigned numerator, unsigned denominator) override {
    asked.push_back({numerator, denominator});
    if (next_ >= answers_.size()) return false;
    return answers_[next_++];
  }
  std::vector<std::pair<unsigned, unsigned>> asked;

 private:
  std::vector<bool> answers_;
  std::size_t next_ = 0;
};

enum class Op { Arrive, Closed, Authenticated, WrongProof, Spoke, Listened };

struct Step {
  Op op;
  unsigned id;
  Address address;  // Arrive only
  std::int64_t nowMs;
  Verdict verdict;        // Arrive: expected
  unsigned evicted;       // Arrive: the id pushed out, 0 for none
  std::size_t pending;    // expected afterwards
};

void run(const char* name, Gate& gate, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(std::string(name) + ", step " + std::to_string(i));
    switch (step.op) {
      case Op::Arrive: {
        const Decision decision = gate.arrive(step.id, step.address, step.nowMs);
        EXPECT_STREQ(verdictName(decision.verdict), verdictName(step.verdict));
        EXPECT_EQ(decision.evicts ? decision.evicted : 0u, step.evicted);
        break;
      }
      case Op::Closed: gate.closed(step.id, step.nowMs); break;
      case Op::Authenticated: gate.authenticated(step.id); break;
      case Op::WrongProof: gate.wrongProof(step.id, step.nowMs); break;
      case Op::Spoke: gate.spoke(step.id); break;
      case Op::Listened: gate.listened(step.nowMs); break;
    }
    EXPECT_EQ(gate.pending(), step.pending);
  }
}

// A table's case: its steps against a gate of `budget` whose draws all say no.
struct Case {
  const char* name;
  std::size_t budget;
  std::vector<Step> steps;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ScriptedChance never;
    Gate gate(never, c.budget);
    run(c.name, gate, c.steps);
  }
}

}  // namespace

// Arrivals against the per-address share and the whole budget: a newcomer pushes out only a
// handshake that has had ProtectMs to answer, else it is refused; ended handshakes free room.
TEST(Admission, SharesBudgetAndProtection) {
  constexpr Verdict Admit = Verdict::Admit, AddressFull = Verdict::AddressFull, Full = Verdict::Full;
  run({
      {"two per address, the third refused while both are young",
       16,
       {{Op::Arrive, 1, A, 0, Admit, 0, 1},
        {Op::Arrive, 2, A, 100, Admit, 0, 2},
        {Op::Arrive, 3, A, 249, AddressFull, 0, 2},
        // Another address has its own share.
        {Op::Arrive, 4, B, 249, Admit, 0, 3},
        // The address's oldest has had its ProtectMs: the newcomer takes its place.
        {Op::Arrive, 5, A, 250, Admit, 1, 3},
        // Its other one came at 100: young until 350.
        {Op::Arrive, 6, A, 349, AddressFull, 0, 3},
        {Op::Arrive, 7, A, 350, Admit, 2, 3},
        {Op::Arrive, 8, A, 400, AddressFull, 0, 3}}},
      {"a full budget: the oldest of all goes once it is old enough, whoever it belongs to",
       3,
       {{Op::Arrive, 1, A, 0, Admit, 0, 1},
        {Op::Arrive, 2, B, 10, Admit, 0, 2},
        {Op::Arrive, 3, B, 20, Admit, 0, 3},
        {Op::Arrive, 4, C, 249, Full, 0, 3},
        {Op::Arrive, 5, C, 250, Admit, 1, 3},
        {Op::Arrive, 6, C, 259, Full, 0, 3},
        {Op::Arrive, 7, A, 260, Admit, 2, 3},
        {Op::Arrive, 8, C, 300, Admit, 3, 3},
        {Op::Closed, 5, 0, 305, Admit, 0, 2},
        {Op::Arrive, 9, C, 310, Admit, 0, 3},
        // C has its two: a newcomer of C's may push out only one of C's, never A's older one.
        {Op::Arrive, 10, C, 549, AddressFull, 0, 3},
        {Op::Arrive, 11, C, 550, Admit, 8, 3},
        {Op::Arrive, 12, B, 550, Admit, 7, 3}}},
      {"ended handshakes free their room at once",
       2,
       {{Op::Arrive, 1, A, 0, Admit, 0, 1},
        {Op::Arrive, 2, B, 0, Admit, 0, 2},
        {Op::Arrive, 3, C, 10, Full, 0, 2},
        {Op::Spoke, 1, 0, 15, Admit, 0, 2},  // (a silent one's end would mark its address)
        {Op::Closed, 1, 0, 20, Admit, 0, 1},
        {Op::Arrive, 4, C, 20, Admit, 0, 2},
        {Op::Authenticated, 2, 0, 30, Admit, 0, 1},
        {Op::Arrive, 5, A, 30, Admit, 0, 2},
        // Ids the gate no longer holds change nothing (an evicted one closed by the caller).
        {Op::Closed, 1, 0, 40, Admit, 0, 2},
        {Op::Authenticated, 99, 0, 40, Admit, 0, 2},
        {Op::WrongProof, 98, 0, 40, Admit, 0, 2},
        {Op::Arrive, 6, B, 40, Full, 0, 2}}},
  });
}

// A silent handshake is pushed out once it had SilentMs and still had sent nothing when the
// caller last read every pending handshake's input, however long the caller took to read; one
// that spoke keeps its ProtectMs.
TEST(Admission, ASilentHandshakeGoesAfterARoundTripOneThatSpokeKeepsItsProtection) {
  constexpr Verdict Admit = Verdict::Admit, AddressFull = Verdict::AddressFull, Full = Verdict::Full;
  run({
      {"the whole budget",
       2,
       {{Op::Arrive, 1, A, 0, Admit, 0, 1},
        {Op::Arrive, 2, B, 0, Admit, 0, 2},
        {Op::Arrive, 3, C, 10, Full, 0, 2},
        // Read at 24: neither had its round trip then, however old they are by now.
        {Op::Listened, 0, 0, 24, Admit, 0, 2},
        {Op::Arrive, 3, C, 60, Full, 0, 2},
        {Op::Spoke, 1, 0, 0, Admit, 0, 2},
        {Op::Listened, 0, 0, 25, Admit, 0, 2},
        // 2 said nothing for 25 ms: it goes, not 1, older but speaking.
        {Op::Arrive, 4, C, 61, Admit, 2, 2},
        {Op::Arrive, 5, D, 62, Full, 0, 2},
        {Op::Listened, 0, 0, 86, Admit, 0, 2},
        {Op::Arrive, 6, D, 100, Admit, 4, 2},
        // 1 spoke: ProtectMs from its admission, whatever was read.
        {Op::Listened, 0, 0, 200, Admit, 0, 2},
        {Op::Arrive, 7, E, 249, Admit, 6, 2},
        {Op::Arrive, 8, E, 249, Full, 0, 2},
        {Op::Arrive, 9, E, 250, Admit, 1, 2}}},
      {"the address's share",
       16,
       {{Op::Arrive, 1, A, 0, Admit, 0, 1},
        {Op::Arrive, 2, A, 5, Admit, 0, 2},
        {Op::Arrive, 3, A, 10, AddressFull, 0, 2},
        {Op::Listened, 0, 0, 29, Admit, 0, 2},
        // 1 had its round trip by 29, 2 did not: A's newcomer takes 1's place only.
        {Op::Arrive, 4, A, 40, Admit, 1, 2},
        {Op::Arrive, 5, A, 41, AddressFull, 0, 2},
        {Op::Spoke, 2, 0, 0, Admit, 0, 2},
        {Op::Listened, 0, 0, 100, Admit, 0, 2},
        {Op::Arrive, 6, A, 101, Admit, 4, 2},
        {Op::Arrive, 7, A, 102, AddressFull, 0, 2},
        // A time read that goes back changes nothing.
        {Op::Listened, 0, 0, 50, Admit, 0, 2},
        {Op::Arrive, 8, A, 255, Admit, 2, 2}}},
  });
}

// An address whose handshake ended without a word is marked for StrikeMs. A newcomer from an
// unmarked address finding the budget full pushes out the oldest silent handshake of a marked
// one, however young; a marked address's newcomer, and a handshake that spoke, go by the rules
// above.
TEST(Admission, ASilentCrowdsAddressesGiveWayToANewcomerFromAnotherAddress) {
  ScriptedChance never;
  Gate gate(never, 2);
  ASSERT_EQ(gate.arrive(1, A, 0).verdict, Verdict::Admit);
  gate.closed(1, 10);  // A silent to its end
  ASSERT_EQ(gate.arrive(2, B, 20).verdict, Verdict::Admit);
  gate.spoke(2);
  gate.closed(2, 30);  // B spoke: not marked
  EXPECT_TRUE(gate.struck(A, 10 + StrikeMs - 1));
  EXPECT_FALSE(gate.struck(A, 10 + StrikeMs));
  EXPECT_FALSE(gate.struck(B, 30));

  ASSERT_EQ(gate.arrive(3, A, 40).verdict, Verdict::Admit);
  ASSERT_EQ(gate.arrive(4, C, 41).verdict, Verdict::Admit);
  gate.listened(42);
  EXPECT_EQ(gate.arrive(5, A, 43).verdict, Verdict::Full) << "a marked address's newcomer";
  const Decision fresh = gate.arrive(6, D, 44);
  EXPECT_EQ(fresh.verdict, Verdict::Admit);
  EXPECT_EQ(fresh.evicted, 3u) << "A's handshake, 4 ms old";
  // Now 4 (C's) and 6 (D's): neither address is marked, nothing had its chance.
  EXPECT_EQ(gate.arrive(7, E, 45).verdict, Verdict::Full);
  // A newly marked address's handshake that spoke keeps its protection.
  gate.closed(6, 46);  // D marked
  ASSERT_EQ(gate.arrive(8, D, 47).verdict, Verdict::Admit);
  gate.spoke(8);
  EXPECT_EQ(gate.arrive(9, E, 48).verdict, Verdict::Full);
  // Marks are bounded: the oldest goes.
  Gate crowd(never, 2);
  const Address first = 1000, last = first + StrikesRemembered;
  for (Address address = first; address <= last; ++address) {
    const std::int64_t at = address == first ? 0 : 1;
    ASSERT_EQ(crowd.arrive(address, address, at).verdict, Verdict::Admit);
    crowd.closed(address, at);
  }
  EXPECT_FALSE(crowd.struck(first, 1));
  EXPECT_TRUE(crowd.struck(first + 1, 1));
  EXPECT_TRUE(crowd.struck(last, 1));
}

// From half the budget on, a newcomer whose address has a handshake pending already is drawn
// out with a chance that grows with the budget's fill to certainty one short of full; a fresh
// address is never drawn, and a full budget goes by the rules above.
TEST(Admission, AnAddressesSecondHandshakeIsDrawnOutAsTheBudgetFills) {
  ScriptedChance chance({false, true, false, true});
  Gate gate(chance, 8);
  unsigned id = 1;
  for (Address address = 1; address <= 4; ++address) ASSERT_EQ(gate.arrive(id++, address, 0).verdict, Verdict::Admit);
  EXPECT_TRUE(chance.asked.empty()) << "below half the budget nothing is drawn";
  EXPECT_EQ(gate.arrive(id++, 1, 0).verdict, Verdict::Admit);       // 4 pending: 1 in 4, drawn no
  EXPECT_EQ(gate.arrive(id++, 2, 0).verdict, Verdict::EarlyDrop);   // 5 pending: 2 in 4, drawn yes
  EXPECT_EQ(gate.arrive(id++, 9, 0).verdict, Verdict::Admit);       // a fresh address: no draw
  EXPECT_EQ(gate.arrive(id++, 3, 0).verdict, Verdict::Admit);       // 6 pending: 3 in 4, drawn no
  EXPECT_EQ(gate.arrive(id++, 4, 0).verdict, Verdict::EarlyDrop);   // 7 pending: 4 in 4, drawn yes
  EXPECT_EQ(gate.arrive(id++, 10, 0).verdict, Verdict::Admit);
  EXPECT_EQ(gate.pending(), 8u);
  EXPECT_EQ(gate.arrive(id++, 4, 0).verdict, Verdict::Full);        // full: no draw
  const std::vector<std::pair<unsigned, unsigned>> asked = {{1, 4}, {2, 4}, {3, 4}, {4, 4}};
  EXPECT_EQ(chance.asked, asked);

  // The program's seeded draws come out near their chance.
  SeededChance seeded(20270102);
  unsigned yes = 0;
  for (int i = 0; i < 10000; ++i) yes += seeded.draw(1, 4) ? 1 : 0;
  EXPECT_GT(yes, 2300u);
  EXPECT_LT(yes, 2700u);
  EXPECT_TRUE(seeded.draw(4, 4));
}

// Each wrong proof makes its address wait, twice as long as the last time up to MaxWaitMs; the
// address's connections are refused meanwhile and admitted again the moment the wait is over.
// A proof that checks out starts the count afresh; other addresses are never held up.
TEST(Admission, WrongProofsMakeTheirAddressWaitLongerEachTime) {
  ScriptedChance never;
  Gate gate(never);
  const std::int64_t waits[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  std::int64_t now = 5000;
  unsigned id = 1;
  for (std::size_t i = 0; i < sizeof waits / sizeof waits[0]; ++i) {
    SCOPED_TRACE("wrong proof " + std::to_string(i + 1));
    ASSERT_EQ(gate.arrive(id, A, now).verdict, Verdict::Admit);
    const Penalty penalty = gate.wrongProof(id++, now + 10);
    EXPECT_EQ(penalty.wrongProofs, i + 1);
    EXPECT_EQ(penalty.waitMs, waits[i]);
    EXPECT_EQ(gate.pending(), 0u);
    const std::int64_t until = now + 10 + waits[i];
    const Decision during = gate.arrive(id++, A, until - 1);
    EXPECT_EQ(during.verdict, Verdict::Waiting);
    EXPECT_EQ(during.waitMs, 1);
    EXPECT_EQ(gate.arrive(id++, B, now + 20).verdict, Verdict::Admit);
    gate.closed(id - 1, now + 20);
    EXPECT_EQ(gate.pending(), 0u);
    now = until;
  }
  // Admitted the moment its wait ends; a good proof clears the record.
  ASSERT_EQ(gate.arrive(id, A, now).verdict, Verdict::Admit);
  gate.authenticated(id++);
  EXPECT_EQ(gate.waitOf(A, now), 0);
  EXPECT_EQ(gate.remembered(), 0u);
  ASSERT_EQ(gate.arrive(id, A, now).verdict, Verdict::Admit);
  const Penalty fresh = gate.wrongProof(id, now);
  EXPECT_EQ(fresh.wrongProofs, 1u);
  EXPECT_EQ(fresh.waitMs, FirstWaitMs);
}

// A stranger on a mirror's address (one a mirror proved itself from): the address waits after
// its wrong proofs as any other, but one try in MirrorsAddressShare goes through meanwhile, so
// the mirror's own tries keep that chance; the first wrong proof from there is told as such,
// once. Other addresses' waits let nothing through.
TEST(Admission, AMirrorsAddressKeepsAShareOfItsTriesWhileItWaits) {
  ScriptedChance chance({true, false, false, true});
  Gate gate(chance);
  unsigned id = 1;
  ASSERT_EQ(gate.arrive(id, A, 0).verdict, Verdict::Admit);
  gate.authenticated(id++);
  EXPECT_TRUE(gate.mirrorsAddress(A));
  EXPECT_FALSE(gate.mirrorsAddress(B));
  ASSERT_EQ(gate.arrive(id, A, 100).verdict, Verdict::Admit);
  Penalty first = gate.wrongProof(id++, 100);
  EXPECT_TRUE(first.mirrorsAddress);
  EXPECT_TRUE(first.firstAtMirrorsAddress);
  EXPECT_EQ(first.waitMs, FirstWaitMs);
  // While A waits: drawn yes, no, no, yes.
  const Decision through = gate.arrive(id, A, 200);
  EXPECT_EQ(through.verdict, Verdict::Admit);
  EXPECT_EQ(through.waitMs, 900);
  const Penalty second = gate.wrongProof(id++, 210);
  EXPECT_TRUE(second.mirrorsAddress);
  EXPECT_FALSE(second.firstAtMirrorsAddress) << "told once";
  EXPECT_EQ(second.waitMs, 2000);
  EXPECT_EQ(gate.arrive(id++, A, 300).verdict, Verdict::Waiting);
  EXPECT_EQ(gate.arrive(id++, A, 400).verdict, Verdict::Waiting);
  // The mirror's try goes through, proves itself, and ends the address's wait.
  ASSERT_EQ(gate.arrive(id, A, 500).verdict, Verdict::Admit);
  gate.authenticated(id++);
  EXPECT_EQ(gate.waitOf(A, 500), 0);
  EXPECT_EQ(chance.asked.size(), 4u);
  for (const auto& asked : chance.asked) EXPECT_EQ(asked, std::make_pair(1u, MirrorsAddressShare));

  // An address no mirror came from waits with nothing drawn.
  ASSERT_EQ(gate.arrive(id, B, 600).verdict, Verdict::Admit);
  EXPECT_FALSE(gate.wrongProof(id++, 600).mirrorsAddress);
  EXPECT_EQ(gate.arrive(id++, B, 700).verdict, Verdict::Waiting);
  EXPECT_EQ(chance.asked.size(), 4u);
}

// A crowd from many addresses: the pending handshakes stay within the budget and the penalised
// addresses within the table. Once the table is full, a new address's penalty goes to its /24,
// which takes the place of that /24's entries: every address of a crowd from fewer networks than
// the table holds still waits.
TEST(Admission, APenaltyTableFullOfACrowdKeysWholeNetworksAndKeepsEveryAddressWaiting) {
  ScriptedChance never;
  Gate gate(never, 4, 16);
  unsigned id = 1;
  for (Address address = 1; address <= 10000; ++address) {
    gate.arrive(id++, address, address);
    EXPECT_LE(gate.pending(), 4u);
  }
  for (unsigned pendingId = 1; pendingId <= 10000; ++pendingId) gate.closed(pendingId, 10000);
  // 3,000 addresses from 127.0.0.2 on (twelve /24s), one wrong proof each, all at once.
  constexpr Address First = 0x7F000002;
  bool network = false;
  unsigned keptOut = 0;  // already waiting by their /24
  for (Address address = First; address < First + 3000; ++address) {
    const Decision decision = gate.arrive(id, address, 0);
    if (decision.verdict == Verdict::Admit) {
      network = gate.wrongProof(id, 0).network || network;
    } else {
      EXPECT_EQ(decision.verdict, Verdict::Waiting);
      ++keptOut;
    }
    ++id;
    EXPECT_LE(gate.remembered(), 16u);
  }
  EXPECT_TRUE(network);
  EXPECT_GT(keptOut, 2800u);
  for (Address address = First; address < First + 3000; ++address) {
    ASSERT_GT(gate.waitOf(address, 999), 0) << std::hex << address;
  }
  // Others of those networks wait too; another network does not, and its addresses get entries
  // of their own while there is room.
  EXPECT_GT(gate.waitOf(0x7F0000FF, 999), 0);
  EXPECT_EQ(gate.waitOf(0x7F0100FF + 0x1000, 999), 0);
  // A /24's entry keeps the most wrong proofs of what it took in, and counts on.
  ASSERT_EQ(gate.arrive(id, First, 5000).verdict, Verdict::Admit);
  const Penalty again = gate.wrongProof(id++, 5000);
  EXPECT_TRUE(again.network);
  EXPECT_GE(again.wrongProofs, 2u);

  // A /24 with no entry to fold, in a table full of other networks: the entry whose wait ended
  // first goes, before one that still waits.
  Gate small(never, 4, 3);
  const Address C1 = 0x0A000101, A1 = 0x0A000201, B1 = 0x0A000301, D1 = 0x0A000401;
  std::int64_t now = 0;
  for (int proof = 0; proof < 5; ++proof) {  // C1 waits 16 s from its fifth
    if (proof != 0) now += 20000;
    ASSERT_EQ(small.arrive(id, C1, now).verdict, Verdict::Admit);
    small.wrongProof(id++, now);
  }
  for (Address address : {A1, B1}) {
    ASSERT_EQ(small.arrive(id, address, now).verdict, Verdict::Admit);
    small.wrongProof(id++, now);
    now += 10;
  }
  now += 2000;  // A1's and B1's one-second waits are over, C1's is not
  ASSERT_EQ(small.arrive(id, D1, now).verdict, Verdict::Admit);
  EXPECT_FALSE(small.wrongProof(id++, now).network);
  EXPECT_EQ(small.remembered(), 3u);
  EXPECT_GT(small.waitOf(C1, now), 0);
  EXPECT_GT(small.waitOf(D1, now), 0);
  ASSERT_EQ(small.arrive(id, A1, now).verdict, Verdict::Admit);
  EXPECT_EQ(small.wrongProof(id++, now).wrongProofs, 1u) << "A1 was forgotten";
  ASSERT_EQ(small.arrive(id, C1, now + 20000).verdict, Verdict::Admit);
  EXPECT_EQ(small.wrongProof(id++, now + 20000).wrongProofs, 6u) << "C1 was kept";
}
