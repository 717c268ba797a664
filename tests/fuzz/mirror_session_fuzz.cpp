// Runs a source's and a mirror's sessions against each other with the fuzzer on the wire between
// them: the input is a script that carries bytes either way, splices its own bytes in, drops or
// flips bytes in flight, and has the source send updates and the mirror keepalives. Whatever the
// wire does, the mirror may take only updates the source sent, in the order sent, with none left
// out, each echoing the latest keepalive the source had taken when it was sent; neither side may
// open without the other having proved itself; and the source says nothing computed from the key
// to a peer that has not proved itself. The HMAC is the tests' stand-in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mirror/mirror_session.h"
#include "tests/support/test_mac.h"

using namespace MirrorSession;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

struct Wire {
  Bytes bytes;
  std::size_t delivered = 0;
  std::size_t waiting() const { return bytes.size() - delivered; }
};

struct Side {
  Session& session;
  Wire& out;  // what this side sends
  int keepalives = 0;
  std::vector<MirrorFrame::Update> updates;
  bool proved = false;  // authenticated at some point
  std::size_t wrote = 0;  // bytes this side sent in answer to what it received
};

bool sameUpdate(const MirrorFrame::Update& a, const MirrorFrame::Update& b) {
  if (a.simulatorUp != b.simulatorUp || a.ageMs != b.ageMs || a.echo != b.echo || a.count != b.count) return false;
  for (std::uint32_t i = 0; i < a.count; ++i) {
    if (a.items[i].offset != b.items[i].offset || a.items[i].size != b.items[i].size ||
        std::memcmp(a.items[i].bytes, b.items[i].bytes, a.items[i].size) != 0) {
      return false;
    }
  }
  return true;
}

// Delivers up to `count` waiting bytes of `wire` to `to`.
void carry(Wire& wire, Side& to, std::size_t count) {
  count = count < wire.waiting() ? count : wire.waiting();
  std::size_t used = 0;
  while (used < count) {
    const std::size_t before = to.out.bytes.size();
    const Session::Step step = to.session.receive(wire.bytes.data() + wire.delivered + used, count - used, to.out.bytes);
    to.wrote += to.out.bytes.size() - before;
    if (step.event == Event::Update) to.updates.push_back(to.session.update());
    if (step.event == Event::Keepalive) ++to.keepalives;
    if (step.event == Event::Authenticated) to.proved = true;
    if (step.used == 0) {
      used = count;  // the session has ended: the rest is lost with the connection
      break;
    }
    used += step.used;
  }
  wire.delivered += used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t key[KeySize] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                            16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  std::uint8_t sourceNonce[MirrorFrame::NonceSize];
  std::uint8_t mirrorNonce[MirrorFrame::NonceSize];
  std::memset(sourceNonce, 0x53, sizeof sourceNonce);
  std::memset(mirrorNonce, 0x4D, sizeof mirrorNonce);
  TestMac mac;
  Session source(Role::Source, key, sourceNonce, mac);
  Session mirror(Role::Mirror, key, mirrorNonce, mac);
  Wire toMirror;
  Wire toSource;
  source.start(toMirror.bytes);
  mirror.start(toSource.bytes);
  Side sourceSide{source, toMirror, 0, {}, false, 0};
  Side mirrorSide{mirror, toSource, 0, {}, false, 0};
  std::vector<MirrorFrame::Update> sent;
  int keepalivesSent = 0;

  Input in{data, size};
  while (in.more()) {
    const std::uint8_t op = in.byte();
    switch (op % 8) {
      case 0: carry(toMirror, mirrorSide, in.byte() + 1u); break;
      case 1: carry(toSource, sourceSide, in.byte() + 1u); break;
      case 2:
      case 3: {
        Wire& wire = op % 8 == 2 ? toMirror : toSource;
        const std::size_t length = in.byte();
        Bytes spliced;
        for (std::size_t i = 0; i < length && in.more(); ++i) spliced.push_back(in.byte());
        wire.bytes.insert(wire.bytes.begin() + static_cast<std::ptrdiff_t>(wire.delivered), spliced.begin(),
                          spliced.end());
        break;
      }
      case 4: {
        Wire& wire = op & 8 ? toSource : toMirror;
        const std::size_t count = in.byte() % 64 + 1;
        const std::size_t drop = count < wire.waiting() ? count : wire.waiting();
        wire.bytes.erase(wire.bytes.begin() + static_cast<std::ptrdiff_t>(wire.delivered),
                         wire.bytes.begin() + static_cast<std::ptrdiff_t>(wire.delivered + drop));
        break;
      }
      case 5: {
        Wire& wire = op & 8 ? toSource : toMirror;
        const std::size_t offset = in.byte();
        const std::uint8_t mask = in.byte();
        if (offset < wire.waiting()) wire.bytes[wire.delivered + offset] ^= mask;
        break;
      }
      case 6: {
        MirrorFrame::Update update;
        const std::uint8_t value = in.byte();
        update.simulatorUp = (value & 1) != 0;
        update.ageMs = static_cast<std::uint16_t>(value * 7);
        update.count = value % 3 + 1;
        for (std::uint32_t i = 0; i < update.count; ++i) {
          update.items[i].offset = 0x2400 + 0x100 * i;
          update.items[i].size = 8;
          std::memset(update.items[i].bytes, value + i, 8);
        }
        // The caller's echo is ignored: the session echoes the latest keepalive it took, which
        // is the count taken, since counters start at 1 and only grow.
        update.echo = 0xFFFFFFFFu;
        if (source.sendUpdate(update, toMirror.bytes)) {
          update.echo = static_cast<std::uint32_t>(sourceSide.keepalives);
          sent.push_back(update);
        }
        break;
      }
      case 7:
        if (mirror.sendKeepalive(toSource.bytes)) ++keepalivesSent;
        break;
    }
  }
  // Let whatever is still on the wire arrive.
  for (int round = 0; round < 4; ++round) {
    carry(toMirror, mirrorSide, toMirror.waiting());
    carry(toSource, sourceSide, toSource.waiting());
  }

  // The mirror took a prefix of what the source sent, unchanged and in order.
  if (mirrorSide.updates.size() > sent.size()) std::abort();
  for (std::size_t i = 0; i < mirrorSide.updates.size(); ++i) {
    if (!sameUpdate(mirrorSide.updates[i], sent[i])) std::abort();
  }
  if (sourceSide.keepalives > keepalivesSent) std::abort();
  if (mirror.keepalivesSent() != static_cast<std::uint32_t>(keepalivesSent)) std::abort();
  // A side opens only once the other has proved itself: the mirror's proof comes before the
  // source opens, the source's before the mirror does.
  if (mirrorSide.proved && !sourceSide.proved) std::abort();
  // Until it has checked the mirror's proof, the source has sent its hello and nothing else.
  if (!sourceSide.proved && (sourceSide.wrote != 0 || !sent.empty())) std::abort();
  return 0;
}
