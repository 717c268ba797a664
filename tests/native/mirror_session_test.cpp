// The session between a source and a mirror, driven without sockets: two sessions joined by byte
// streams the tests carry, cut, change and replay. The HMAC is the tests' stand-in (test_mac.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mirror/keepalive_times.h"
#include "mirror/mirror_session.h"
#include "tests/support/test_mac.h"

using namespace MirrorSession;
using MirrorFrame::Type;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Nonce {
  std::uint8_t bytes[MirrorFrame::NonceSize];
  explicit Nonce(std::uint8_t fill) { std::memset(bytes, fill, sizeof bytes); }
};

struct Key {
  std::uint8_t bytes[KeySize];
  explicit Key(std::uint8_t fill) { std::memset(bytes, fill, sizeof bytes); }
};

// One end: its session, everything it sent from the start, and what it reported.
struct End {
  End(Role role, const Key& key, std::uint8_t nonceFill, Mac& mac)
      : nonce(nonceFill), session(role, key.bytes, nonce.bytes, mac) {
    session.start(sent);
  }
  Nonce nonce;
  Session session;
  Bytes sent;
  std::size_t delivered = 0;  // of `sent`, to the peer
  std::vector<Event> events;
  std::vector<MirrorFrame::Update> updates;

  // Takes `bytes` in pieces of `piece`, as receive would from a socket.
  void take(const Bytes& bytes, std::size_t piece = 1 << 20) {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t offer = std::min(piece, bytes.size() - at);
      std::size_t used = 0;
      while (used < offer) {
        const Session::Step step = session.receive(bytes.data() + at + used, offer - used, sent);
        if (step.event != Event::None) events.push_back(step.event);
        if (step.event == Event::Update) updates.push_back(session.update());
        if (step.used == 0) return;  // the session has ended
        used += step.used;
      }
      at += used;
    }
  }
};

MirrorFrame::Update updateOf(std::uint8_t value, std::uint32_t echo = 0) {
  MirrorFrame::Update update;
  update.echo = echo;
  update.simulatorUp = true;
  update.ageMs = 3;
  update.count = 1;
  update.items[0].offset = 0x2400;
  update.items[0].size = 8;
  std::memset(update.items[0].bytes, value, 8);
  return update;
}

Bytes hello(Role role, const Nonce& nonce, std::uint16_t version = MirrorFrame::ProtocolVersion) {
  MirrorFrame::Hello h;
  h.version = version;
  h.role = role;
  std::memcpy(h.nonce, nonce.bytes, sizeof h.nonce);
  Bytes out;
  MirrorFrame::encodeHello(h, out);
  return out;
}

Bytes proofOf(std::uint8_t fill) {
  std::uint8_t proof[MirrorFrame::ProofSize];
  std::memset(proof, fill, sizeof proof);
  Bytes out;
  MirrorFrame::encodeProof(proof, out);
  return out;
}

Bytes untaggedUpdate(std::uint8_t value, std::uint32_t echo = 0) {
  Bytes out;
  MirrorFrame::encodeUpdate(updateOf(value, echo), out);
  return out;
}

Bytes keepalive(std::uint32_t counter = 1) {
  Bytes out;
  MirrorFrame::encodeKeepalive(counter, out);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Splits a stream into frames; the first `untagged` carry no tag.
std::vector<Bytes> framesOf(const Bytes& stream, std::size_t untagged) {
  std::vector<Bytes> frames;
  for (std::size_t at = 0; at + MirrorFrame::HeaderSize <= stream.size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(stream[at + 1 + i]) << (8 * i);
    const std::size_t size = MirrorFrame::HeaderSize + length + (frames.size() < untagged ? 0 : MirrorFrame::TagSize);
    frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return frames;
}

// The tag as the wire format defines it, computed here on its own: the first 16 bytes of
// HMAC(direction key, frame number as 64-bit little-endian, header and body), the direction key
// being HMAC(key, direction label, source nonce, mirror nonce).
Bytes tagged(Bytes frame, const Key& key, const char* directionLabel, const Nonce& source, const Nonce& mirror,
             std::uint64_t number) {
  TestMac mac;
  std::uint8_t directionKey[KeySize];
  const Part keyParts[] = {{reinterpret_cast<const std::uint8_t*>(directionLabel), std::strlen(directionLabel)},
                           {source.bytes, MirrorFrame::NonceSize},
                           {mirror.bytes, MirrorFrame::NonceSize}};
  mac.hmac(key.bytes, keyParts, 3, directionKey);
  std::uint8_t counter[8];
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<std::uint8_t>(number >> (8 * i));
  const Part parts[] = {{counter, 8}, {frame.data(), frame.size()}};
  std::uint8_t full[MacSize];
  mac.hmac(directionKey, parts, 2, full);
  frame.insert(frame.end(), full, full + MirrorFrame::TagSize);
  return frame;
}

// A source and a mirror with the same key; the tests carry the bytes between them.
struct Pair {
  TestMac mac;
  Key key{0x4B};
  End source{Role::Source, key, 0x51, mac};
  End mirror{Role::Mirror, key, 0x6D, mac};

  static void carry(End& from, End& to) {
    const Bytes fresh(from.sent.begin() + static_cast<std::ptrdiff_t>(from.delivered), from.sent.end());
    from.delivered = from.sent.size();
    to.take(fresh);
  }
  // Carries both ways until neither end has anything new to say.
  void pump() {
    while (source.delivered < source.sent.size() || mirror.delivered < mirror.sent.size()) {
      carry(source, mirror);
      carry(mirror, source);
    }
  }
};

}  // namespace

TEST(MirrorSession, TheMirrorProvesFirstAndBothOpenWithTaggedFrames) {
  Pair pair;
  const std::size_t sourceHello = pair.source.sent.size();
  Pair::carry(pair.mirror, pair.source);
  EXPECT_EQ(pair.source.sent.size(), sourceHello) << "the source answered a hello with more than its own hello";
  Pair::carry(pair.source, pair.mirror);
  const std::vector<Bytes> mirrorFrames = framesOf(pair.mirror.sent, 2);
  ASSERT_EQ(mirrorFrames.size(), 2u);
  EXPECT_EQ(mirrorFrames[1][0], static_cast<std::uint8_t>(Type::Proof));
  EXPECT_FALSE(pair.source.session.open());

  pair.pump();
  ASSERT_TRUE(pair.source.session.open());
  ASSERT_TRUE(pair.mirror.session.open());
  EXPECT_EQ(pair.source.events, (std::vector<Event>{Event::Handshake, Event::Authenticated}));
  EXPECT_EQ(pair.mirror.events, (std::vector<Event>{Event::Handshake, Event::Authenticated}));

  // Updates one way, keepalives the other, delivered a byte at a time.
  const std::size_t before = pair.source.sent.size();
  for (std::uint8_t v : {1, 2, 3}) ASSERT_TRUE(pair.source.session.sendUpdate(updateOf(v), pair.source.sent));
  ASSERT_TRUE(pair.mirror.session.sendKeepalive(pair.mirror.sent));
  const Bytes updates(pair.source.sent.begin() + static_cast<std::ptrdiff_t>(before), pair.source.sent.end());
  pair.source.delivered = pair.source.sent.size();
  pair.mirror.take(updates, 1);
  pair.pump();
  ASSERT_EQ(pair.mirror.updates.size(), 3u);
  for (std::uint8_t v = 1; v <= 3; ++v) {
    EXPECT_EQ(pair.mirror.updates[v - 1].items[0].bytes[7], v);
    EXPECT_EQ(pair.mirror.updates[v - 1].ageMs, 3);
  }
  EXPECT_EQ(pair.source.events.back(), Event::Keepalive);
  EXPECT_EQ(pair.source.session.fault(), Fault::None);
  EXPECT_EQ(pair.mirror.session.fault(), Fault::None);

  // The updates sent before the keepalive arrived echo none; the next echoes it, whatever echo
  // the caller put in. The mirror numbers its keepalives from 1.
  EXPECT_EQ(pair.mirror.updates[2].echo, 0u);
  EXPECT_EQ(pair.mirror.session.keepalivesSent(), 1u);
  ASSERT_TRUE(pair.mirror.session.sendKeepalive(pair.mirror.sent));
  pair.pump();
  ASSERT_TRUE(pair.source.session.sendUpdate(updateOf(4, 77), pair.source.sent));
  pair.pump();
  ASSERT_EQ(pair.mirror.updates.size(), 4u);
  EXPECT_EQ(pair.mirror.updates[3].echo, 2u);

  // The first update's tag is the wire format's, computed independently.
  const std::vector<Bytes> frames = framesOf(pair.source.sent, 2);
  ASSERT_EQ(frames.size(), 6u);
  const Bytes body(frames[2].begin(), frames[2].end() - MirrorFrame::TagSize);
  EXPECT_EQ(frames[2], tagged(body, pair.key, "vek-mirror 2 source to mirror", pair.source.nonce, pair.mirror.nonce, 0));

  // Each side sends only its own kind of frame.
  Bytes unused;
  EXPECT_FALSE(pair.source.session.sendKeepalive(unused));
  EXPECT_FALSE(pair.mirror.session.sendUpdate(updateOf(1), unused));
  MirrorFrame::Update outside = updateOf(1);
  outside.items[0].offset = 0xFFFC;
  EXPECT_FALSE(pair.source.session.sendUpdate(outside, unused));
  EXPECT_TRUE(unused.empty());
}

TEST(MirrorSession, AWrongKeyGetsNoProofFromTheSource) {
  TestMac mac;
  const Key one(1);
  const Key two(2);
  End source(Role::Source, one, 0x51, mac);
  End mirror(Role::Mirror, two, 0x6D, mac);
  mirror.take(source.sent);
  source.take(mirror.sent);
  EXPECT_EQ(source.session.fault(), Fault::WrongKey);
  EXPECT_EQ(framesOf(source.sent, 9).size(), 1u) << "the source sent more than its hello";
  EXPECT_FALSE(mirror.session.open());
  EXPECT_EQ(source.session.faultText(), "wrong key");
}

// Hostile sequences, each sent to one end after its own hello; each must end the session with
// the given fault, with no update taken.
TEST(MirrorSession, HostileSequencesEndTheSession) {
  struct Case {
    const char* what;
    Role victim;
    std::function<void(Pair&, End&)> act;
    Fault fault;
    std::size_t updatesTaken = 0;  // before the fault
  };
  const Nonce stranger(0x77);
  // Runs the honest handshake, then has the source send three updates the test holds back.
  auto opened = [](Pair& p) {
    p.pump();
    const std::size_t before = p.source.sent.size();
    for (std::uint8_t v : {1, 2, 3}) p.source.session.sendUpdate(updateOf(v), p.source.sent);
    std::vector<Bytes> frames = framesOf(Bytes(p.source.sent.begin() + static_cast<std::ptrdiff_t>(before), p.source.sent.end()), 0);
    p.source.delivered = p.source.sent.size();
    return frames;
  };
  const Case cases[] = {
      {"a second hello", Role::Source,
       [&](Pair&, End& v) { v.take(join({hello(Role::Mirror, stranger), hello(Role::Mirror, stranger)})); },
       Fault::SecondHello},
      {"a second hello", Role::Mirror,
       [&](Pair&, End& v) { v.take(join({hello(Role::Source, stranger), hello(Role::Source, stranger)})); },
       Fault::SecondHello},
      {"a hello from a source to a source", Role::Source,
       [&](Pair&, End& v) { v.take(hello(Role::Source, stranger)); }, Fault::WrongRole},
      {"a hello from a mirror to a mirror", Role::Mirror,
       [&](Pair&, End& v) { v.take(hello(Role::Mirror, stranger)); }, Fault::WrongRole},
      {"our own hello back with the other role", Role::Source,
       [&](Pair&, End& v) { v.take(hello(Role::Mirror, v.nonce)); }, Fault::ReflectedHello},
      {"a proof before hello", Role::Source, [&](Pair&, End& v) { v.take(proofOf(9)); }, Fault::ProofBeforeHello},
      {"a proof before hello", Role::Mirror, [&](Pair&, End& v) { v.take(proofOf(9)); }, Fault::ProofBeforeHello},
      {"a made-up proof", Role::Source,
       [&](Pair&, End& v) { v.take(join({hello(Role::Mirror, stranger), proofOf(9)})); }, Fault::WrongKey},
      {"the mirror's own proof reflected", Role::Mirror,
       [&](Pair&, End& v) {
         v.take(hello(Role::Source, stranger));
         v.take(framesOf(v.sent, 2).at(1));  // the proof it just sent
       },
       Fault::WrongKey},
      {"the source's proof changed", Role::Mirror,
       [&](Pair& p, End& v) {
         Pair::carry(p.source, v);
         Pair::carry(v, p.source);
         Bytes proof = framesOf(p.source.sent, 2).at(1);
         proof.back() ^= 1;
         v.take(proof);
       },
       Fault::WrongKey},
      {"a hello of version 1", Role::Source, [&](Pair&, End& v) { v.take(hello(Role::Mirror, stranger, 1)); },
       Fault::OtherVersion},
      {"a hello of version 1", Role::Mirror, [&](Pair&, End& v) { v.take(hello(Role::Source, stranger, 1)); },
       Fault::OtherVersion},
      {"an update before hello", Role::Mirror, [&](Pair&, End& v) { v.take(untaggedUpdate(9)); }, Fault::Unexpected},
      {"an update before the proof", Role::Mirror,
       [&](Pair&, End& v) { v.take(join({hello(Role::Source, stranger), untaggedUpdate(9)})); }, Fault::Unexpected},
      {"an update before authentication", Role::Source,
       [&](Pair&, End& v) { v.take(join({hello(Role::Mirror, stranger), untaggedUpdate(9)})); }, Fault::Unexpected},
      {"a keepalive before authentication", Role::Source,
       [&](Pair&, End& v) { v.take(join({hello(Role::Mirror, stranger), keepalive()})); }, Fault::Unexpected},
      {"a tagged update sent to the source", Role::Source,
       [&](Pair& p, End& v) {
         p.pump();
         v.take(tagged(untaggedUpdate(9), p.key, "vek-mirror 2 mirror to source", p.source.nonce, p.mirror.nonce, 0));
       },
       Fault::Unexpected},
      {"a tampered update", Role::Mirror,
       [&](Pair& p, End& v) {
         std::vector<Bytes> frames = opened(p);
         frames[0][MirrorFrame::HeaderSize + MirrorFrame::UpdateHeadSize + MirrorFrame::ItemHeaderSize] ^= 0x40;
         v.take(frames[0]);
       },
       Fault::BadTag},
      {"a tampered flag", Role::Mirror,
       [&](Pair& p, End& v) {
         std::vector<Bytes> frames = opened(p);
         frames[0][MirrorFrame::HeaderSize] = 0;
         v.take(frames[0]);
       },
       Fault::BadTag},
      {"a replayed update", Role::Mirror,
       [&](Pair& p, End& v) {
         std::vector<Bytes> frames = opened(p);
         v.take(join({frames[0], frames[1], frames[1]}));
       },
       Fault::BadTag, 2},
      {"reordered updates", Role::Mirror,
       [&](Pair& p, End& v) {
         std::vector<Bytes> frames = opened(p);
         v.take(join({frames[1], frames[0]}));
       },
       Fault::BadTag},
      {"a dropped update", Role::Mirror,
       [&](Pair& p, End& v) {
         std::vector<Bytes> frames = opened(p);
         v.take(join({frames[0], frames[2]}));
       },
       Fault::BadTag, 1},
      {"an update injected with a made-up tag", Role::Mirror,
       [&](Pair& p, End& v) {
         opened(p);
         Bytes forged = untaggedUpdate(9);
         forged.resize(forged.size() + MirrorFrame::TagSize, 0xAA);
         v.take(forged);
       },
       Fault::BadTag},
      {"a keepalive counter that does not grow", Role::Source,
       [&](Pair& p, End& v) {
         p.pump();
         const char* label = "vek-mirror 2 mirror to source";
         v.take(join({tagged(keepalive(2), p.key, label, p.source.nonce, p.mirror.nonce, 0),
                      tagged(keepalive(2), p.key, label, p.source.nonce, p.mirror.nonce, 1)}));
       },
       Fault::BadEcho},
      {"an echo of a keepalive the mirror never sent", Role::Mirror,
       [&](Pair& p, End& v) {
         p.pump();
         v.take(tagged(untaggedUpdate(9, 1), p.key, "vek-mirror 2 source to mirror", p.source.nonce, p.mirror.nonce, 0));
       },
       Fault::BadEcho},
      {"an echo that goes back", Role::Mirror,
       [&](Pair& p, End& v) {
         p.pump();
         Bytes unused;
         v.session.sendKeepalive(unused);
         v.session.sendKeepalive(unused);
         const char* label = "vek-mirror 2 source to mirror";
         v.take(join({tagged(untaggedUpdate(9, 2), p.key, label, p.source.nonce, p.mirror.nonce, 0),
                      tagged(untaggedUpdate(9, 1), p.key, label, p.source.nonce, p.mirror.nonce, 1)}));
       },
       Fault::BadEcho, 1},
      {"an untagged keepalive after the handshake", Role::Source,
       [&](Pair& p, End& v) {
         p.pump();
         v.take(join({keepalive(), Bytes(MirrorFrame::TagSize, 0)}));
       },
       Fault::BadTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    End& victim = c.victim == Role::Source ? pair.source : pair.mirror;
    c.act(pair, victim);
    EXPECT_EQ(victim.session.fault(), c.fault) << faultName(victim.session.fault());
    EXPECT_FALSE(victim.session.open());
    EXPECT_EQ(victim.updates.size(), c.updatesTaken);
    // Nothing more is taken once it has ended.
    const Bytes more = hello(Role::Mirror, stranger);
    EXPECT_EQ(victim.session.receive(more.data(), more.size(), victim.sent).used, 0u);
  }
}

TEST(MirrorSession, FaultTextsForTheLog) {
  TestMac mac;
  const Key key(1);
  End source(Role::Source, key, 0x51, mac);
  source.take(hello(Role::Mirror, Nonce(2), 1));
  EXPECT_EQ(source.session.peerVersion(), 1);
  EXPECT_EQ(source.session.faultText(),
            "the peer speaks protocol version 1, this mirror.exe version 3: run the same release on both PCs");

  End malformed(Role::Mirror, key, 0x6D, mac);
  malformed.take({9, 0, 0, 0, 0});
  EXPECT_EQ(malformed.session.fault(), Fault::Malformed);
  EXPECT_EQ(malformed.session.faultText(), "malformed frame (unknown-type)");

  End early(Role::Source, key, 0x51, mac);
  early.take(join({hello(Role::Mirror, Nonce(2)), untaggedUpdate(1)}));
  EXPECT_EQ(early.session.faultText(), "unexpected update from the mirror before the handshake");
}

TEST(MirrorSession, AFailedHmacEndsTheSession) {
  for (int failAfter = 0; failAfter < 10; ++failAfter) {
    SCOPED_TRACE(failAfter);
    Pair pair;
    pair.mac.failAfter = failAfter;
    pair.pump();
    const bool sent = pair.source.session.sendUpdate(updateOf(1), pair.source.sent);
    pair.pump();
    // Whichever call failed, one end has the fault or the update was not sent, and none arrived.
    EXPECT_TRUE(pair.source.session.fault() == Fault::NoMac || pair.mirror.session.fault() == Fault::NoMac ||
                !sent);
    EXPECT_TRUE(pair.mirror.updates.empty());
  }
}

// When an update's values were taken at the latest, on the mirror's clock: the send time of the
// keepalive it echoes (0: the proof) less the age the source gave them; nothing for an echo of a
// keepalive not sent or no longer kept.
TEST(KeepaliveTimes, DateValuesByTheKeepaliveTheirUpdateEchoes) {
  Mirror::KeepaliveTimes times;
  std::int64_t taken = 0;
  EXPECT_FALSE(times.valuesTakenMs(0, 0, taken)) << "nothing sent yet";
  times.sent(0, 10000);  // the proof
  times.sent(1, 10100);
  times.sent(2, 10200);
  struct Case {
    std::uint32_t echo;
    std::uint16_t sourceAgeMs;
    bool known;
    std::int64_t takenMs;
  };
  const Case cases[] = {
      {0, 0, true, 10000}, {1, 5, true, 10095}, {2, 700, true, 9500}, {3, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echo);
    std::int64_t at = -1;
    EXPECT_EQ(times.valuesTakenMs(c.echo, c.sourceAgeMs, at), c.known);
    if (c.known) {
      EXPECT_EQ(at, c.takenMs);
    }
  }
  // Held back on the way for two seconds: the values count as taken before the keepalive went
  // out, however young the source said they were.
  ASSERT_TRUE(times.valuesTakenMs(1, 0, taken));
  EXPECT_EQ(12100 - taken, 2000);

  // Only the latest Kept send times are kept.
  for (std::uint32_t counter = 3; counter <= 2 + Mirror::KeepaliveTimes::Kept; ++counter) {
    times.sent(counter, 10000 + 100 * counter);
  }
  EXPECT_FALSE(times.valuesTakenMs(2, 0, taken));
  ASSERT_TRUE(times.valuesTakenMs(3, 0, taken));
  EXPECT_EQ(taken, 10300);
}
