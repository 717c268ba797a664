// The source's admission rules (mirror/admission): who may start a handshake, who is pushed out
// for a newcomer, how long an address waits after wrong proofs, and that what the rules remember
// stays bounded under a storm from many addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mirror/admission.h"

using namespace Admission;

namespace {

constexpr Address A = 0x0A000001;  // 10.0.0.1
constexpr Address B = 0x0A000002;
constexpr Address C = 0x0A000003;

enum class Op { Arrive, Closed, Authenticated, WrongProof };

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
      case Op::Closed: gate.closed(step.id); break;
      case Op::Authenticated: gate.authenticated(step.id); break;
      case Op::WrongProof: gate.wrongProof(step.id, step.nowMs); break;
    }
    EXPECT_EQ(gate.pending(), step.pending);
  }
}

}  // namespace

// Arrivals against the per-address share and the whole budget: a newcomer pushes out only a
// handshake that has had ProtectMs to answer, else it is refused; ended handshakes free room.
TEST(Admission, SharesBudgetAndProtection) {
  constexpr Verdict Admit = Verdict::Admit, AddressFull = Verdict::AddressFull, Full = Verdict::Full;
  struct Case {
    const char* name;
    std::size_t budget;
    std::vector<Step> steps;
  } cases[] = {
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
        {Op::Closed, 1, 0, 20, Admit, 0, 1},
        {Op::Arrive, 4, C, 20, Admit, 0, 2},
        {Op::Authenticated, 2, 0, 30, Admit, 0, 1},
        {Op::Arrive, 5, A, 30, Admit, 0, 2},
        // Ids the gate no longer holds change nothing (an evicted one closed by the caller).
        {Op::Closed, 1, 0, 40, Admit, 0, 2},
        {Op::Authenticated, 99, 0, 40, Admit, 0, 2},
        {Op::WrongProof, 98, 0, 40, Admit, 0, 2},
        {Op::Arrive, 6, B, 40, Full, 0, 2}}},
  };
  for (const Case& c : cases) {
    Gate gate(c.budget);
    run(c.name, gate, c.steps);
  }
}

// Each wrong proof makes its address wait, twice as long as the last time up to MaxWaitMs; the
// address's connections are refused meanwhile and admitted again the moment the wait is over.
// A proof that checks out starts the count afresh; other addresses are never held up.
TEST(Admission, WrongProofsMakeTheirAddressWaitLongerEachTime) {
  Gate gate;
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
    gate.closed(id - 1);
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

// A storm from many addresses: the pending handshakes stay within the budget, and the penalised
// addresses within the table, which forgets the entry idle longest (its wait over first) before
// any that still waits.
TEST(Admission, WhatItRemembersStaysBounded) {
  Gate gate(4, 8);
  unsigned id = 1;
  for (Address address = 1; address <= 10000; ++address) {
    gate.arrive(id++, address, address);
    EXPECT_LE(gate.pending(), 4u);
  }
  for (Address address = 1; address <= 10000; ++address) {
    const std::int64_t now = 20000 + address;
    if (gate.arrive(id, address, now).verdict == Verdict::Admit) gate.wrongProof(id, now);
    gate.closed(id++);
    EXPECT_LE(gate.remembered(), 8u);
  }
  // The latest eight are the ones still remembered, each still waiting.
  EXPECT_EQ(gate.remembered(), 8u);
  for (Address address = 9993; address <= 10000; ++address) EXPECT_GT(gate.waitOf(address, 30000), 0);
  EXPECT_EQ(gate.waitOf(9992, 30000), 0);

  // One address with a long wait outlives newer ones whose waits are over.
  Gate small(4, 3);
  std::int64_t now = 0;
  for (int proof = 0; proof < 5; ++proof) {  // C waits 16 s from its fifth
    if (proof != 0) now += 20000;
    ASSERT_EQ(small.arrive(id, C, now).verdict, Verdict::Admit);
    small.wrongProof(id++, now);
  }
  for (Address address : {A, B}) {
    ASSERT_EQ(small.arrive(id, address, now).verdict, Verdict::Admit);
    small.wrongProof(id++, now);
    now += 10;
  }
  // Now A's and B's one-second waits are over, C's is not: D's record takes A's place.
  now += 2000;
  const Address D = 0x0A000004;
  ASSERT_EQ(small.arrive(id, D, now).verdict, Verdict::Admit);
  small.wrongProof(id++, now);
  EXPECT_EQ(small.remembered(), 3u);
  EXPECT_GT(small.waitOf(C, now), 0);
  EXPECT_GT(small.waitOf(D, now), 0);
  ASSERT_EQ(small.arrive(id, A, now).verdict, Verdict::Admit);
  EXPECT_EQ(small.wrongProof(id++, now).wrongProofs, 1u) << "A was forgotten";
  ASSERT_EQ(small.arrive(id, C, now + 20000).verdict, Verdict::Admit);
  EXPECT_EQ(small.wrongProof(id++, now + 20000).wrongProofs, 6u) << "C was kept";
}
