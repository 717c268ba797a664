/*
 * Runs one end of the mirror protocol as a state machine: Hello, Proof, Open, and Ended once a
 * received frame or a failed HMAC causes a fault. receive feeds bytes to the reader and gives a
 * whole frame to take, which leaves it to takeHandshake until the session is open and from then on
 * checks its tag before parsing. Frames sent after the handshake pass through seal, whose count
 * must keep step with the peer's received_, so the bytes appended to out have to reach the peer
 * complete and in order.
 */
#include "mirror/mirror_session.h"

#include <cstring>

#include "secret/secret.h"

namespace MirrorSession {
namespace {

using MirrorFrame::Type;

// Each HMAC's message starts with a label of its own, so no value computed for one purpose
// (a proof, a direction's key) ever serves for another.
constexpr char SourceProofLabel[] = "vek-mirror 2 source proof";
constexpr char MirrorProofLabel[] = "vek-mirror 2 mirror proof";
constexpr char SourceToMirrorLabel[] = "vek-mirror 2 source to mirror";
constexpr char MirrorToSourceLabel[] = "vek-mirror 2 mirror to source";

// The length leaves out the terminating zero. The Part only points at the text, which must outlive
// it, as the constants above do.
Part label(const char* text) { return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)}; }

Role otherSide(Role role) { return role == Role::Source ? Role::Mirror : Role::Source; }

const char* typeName(Type type) {
  switch (type) {
    case Type::Hello: return "hello";
    case Type::Proof: return "proof";
    case Type::Update: return "update";
    case Type::Keepalive: return "keepalive";
  }
  return "frame";
}

}  // namespace

const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::None: return "none";
    case Fault::Malformed: return "malformed";
    case Fault::OtherVersion: return "other-version";
    case Fault::WrongRole: return "wrong-role";
    case Fault::ReflectedHello: return "reflected-hello";
    case Fault::SecondHello: return "second-hello";
    case Fault::ProofBeforeHello: return "proof-before-hello";
    case Fault::WrongKey: return "wrong-key";
    case Fault::BadTag: return "bad-tag";
    case Fault::Unexpected: return "unexpected";
    case Fault::BadEcho: return "bad-echo";
    case Fault::NoMac: return "no-mac";
  }
  return "unknown";
}

// The nonce is copied, so the caller's buffer may go afterwards; key and mac are kept as
// references.
Session::Session(Role ours, const std::uint8_t (&key)[KeySize], const std::uint8_t (&nonce)[MirrorFrame::NonceSize],
                 Mac& mac)
    : ours_(ours), key_(key), mac_(mac) {
  std::memcpy(ourNonce_, nonce, sizeof ourNonce_);
}

// Only the derived keys are this object's to erase; key_ refers to the caller's memory and is left
// alone.
Session::~Session() {
  Secret::wipe(sendKey_, sizeof sendKey_);
  Secret::wipe(receiveKey_, sizeof receiveKey_);
}

// Call this before receive: the mirror's proof is appended while it takes the peer's Hello, and a
// proof sent ahead of our own Hello would end the peer's session.
void Session::start(std::vector<std::uint8_t>& out) {
  MirrorFrame::Hello hello;
  hello.version = MirrorFrame::ProtocolVersion;
  hello.role = ours_;
  std::memcpy(hello.nonce, ourNonce_, sizeof ourNonce_);
  MirrorFrame::encodeHello(hello, out);
}

Session::Step Session::receive(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
  Step step;
  // A caller that loops until its bytes are used up must also check fault(), because used stays 0
  // from here on.
  if (phase_ == Phase::Ended) return step;
  step.used = reader_.feed(data, size);
  if (reader_.error() != MirrorFrame::Error::None) {
    frameError_ = reader_.error();
    step.event = end(Fault::Malformed);
  } else if (reader_.hasFrame()) {
    step.event = take(out);
    // The reader moves on only after take, which still needs the frame's raw bytes and tag.
    reader_.next();
  }
  return step;
}

// Returns None so that a check can fail with "return end(...)". The caller of receive therefore
// sees a fault and an incomplete frame as the same event, and tells them apart by fault().
Event Session::end(Fault fault) {
  fault_ = fault;
  phase_ = Phase::Ended;
  return Event::None;
}

Event Session::take(std::vector<std::uint8_t>& out) {
  if (phase_ != Phase::Open) return takeHandshake(out);
  // Nothing of a frame is read before its tag checks out.
  std::uint8_t expected[MacSize];
  if (!tag(receiveKey_, received_, reader_.raw(), reader_.rawSize(), expected)) return end(Fault::NoMac);
  // Only the first TagSize bytes of the HMAC travel with a frame. The constant-time comparison
  // keeps its duration from showing how many of them matched.
  if (!Secret::equalConstantTime(expected, MirrorFrame::TagSize, reader_.tag(), MirrorFrame::TagSize)) {
    return end(Fault::BadTag);
  }
  // Counts the frame just verified, as the sender did when sealing it. The first tagged frame is
  // number 0; if number 1 is lost, number 2 is checked as 1 and fails.
  ++received_;
  const MirrorFrame::Error error = reader_.parse(frame_);
  if (error != MirrorFrame::Error::None) {
    frameError_ = error;
    return end(Fault::Malformed);
  }
  // Only a source sends values, only a mirror keepalives; the handshake is over. Keepalive
  // counters only grow, and an echo names a keepalive sent, never one before the last echoed.
  if (frame_.type == Type::Update && ours_ == Role::Mirror) {
    // With 7 keepalives sent and 5 the last echo taken, echoes 5 to 7 pass while 4 and 8 end the
    // session. A repeated echo is normal, since several updates can leave between two keepalives.
    if (frame_.update.echo > keepalivesSent_ || frame_.update.echo < echoTaken_) return end(Fault::BadEcho);
    echoTaken_ = frame_.update.echo;
    return Event::Update;
  }
  if (frame_.type == Type::Keepalive && ours_ == Role::Source) {
    // Starting from 0, the first counter must be at least 1, and an equal one is refused. A jump,
    // say from 3 to 5, passes.
    if (frame_.keepalive <= keepaliveTaken_) return end(Fault::BadEcho);
    keepaliveTaken_ = frame_.keepalive;
    return Event::Keepalive;
  }
  unexpected_ = frame_.type;
  return end(Fault::Unexpected);
}

Event Session::takeHandshake(std::vector<std::uint8_t>& out) {
  const MirrorFrame::Error error = reader_.parse(frame_);
  // Handled ahead of the other errors so that the peer's version is kept for faultText.
  if (error == MirrorFrame::Error::BadVersion) {
    peerVersion_ = frame_.hello.version;
    return end(Fault::OtherVersion);
  }
  if (error != MirrorFrame::Error::None) {
    frameError_ = error;
    return end(Fault::Malformed);
  }
  switch (frame_.type) {
    case Type::Hello: {
      // A second Hello would replace theirNonce_, on which the proofs and both keys depend.
      if (phase_ != Phase::Hello) return end(Fault::SecondHello);
      if (frame_.hello.role != otherSide(ours_)) return end(Fault::WrongRole);
      // Our Hello echoed unchanged already fails the role check above; this catches our nonce
      // coming back under the other role.
      if (Secret::equalConstantTime(ourNonce_, sizeof ourNonce_, frame_.hello.nonce, MirrorFrame::NonceSize)) {
        return end(Fault::ReflectedHello);
      }
      // The nonce must be stored before proof runs below, which reads it from theirNonce_.
      std::memcpy(theirNonce_, frame_.hello.nonce, sizeof theirNonce_);
      phase_ = Phase::Proof;
      if (ours_ == Role::Mirror) {
        // The mirror proves first.
        std::uint8_t mine[MacSize];
        if (!proof(Role::Mirror, mine)) return end(Fault::NoMac);
        MirrorFrame::encodeProof(mine, out);
      }
      return Event::Handshake;
    }
    case Type::Proof: {
      if (phase_ != Phase::Proof) return end(Fault::ProofBeforeHello);
      std::uint8_t expected[MacSize];
      // Computed under the peer's label, so our own proof sent back to us does not match.
      if (!proof(otherSide(ours_), expected)) return end(Fault::NoMac);
      if (!Secret::equalConstantTime(expected, MacSize, frame_.proof, MirrorFrame::ProofSize)) {
        return end(Fault::WrongKey);
      }
      if (ours_ == Role::Source) {
        // Only now, with the mirror proved, does the source prove itself.
        std::uint8_t mine[MacSize];
        if (!proof(Role::Source, mine)) return end(Fault::NoMac);
        MirrorFrame::encodeProof(mine, out);
      }
      // The keys must exist before the phase turns Open, because sendUpdate and sendKeepalive seal
      // with them from then on.
      if (!deriveKeys()) return end(Fault::NoMac);
      // The proofs themselves carry no tag. The source opens once its proof is appended, so a
      // tagged update may follow directly; the mirror switches its reader here, on taking that
      // proof and before the next frame.
      reader_.expectTags();
      phase_ = Phase::Open;
      return Event::Authenticated;
    }
    case Type::Update:
    case Type::Keepalive:
      unexpected_ = frame_.type;
      unexpectedEarly_ = true;
      return end(Fault::Unexpected);
  }
  return end(Fault::Unexpected);
}

// The source's nonce goes first on both sides. Ordering them as ours and theirs would make the two
// ends hash different messages and every proof fail.
bool Session::proof(Role prover, std::uint8_t (&out)[MacSize]) {
  const std::uint8_t* sourceNonce = ours_ == Role::Source ? ourNonce_ : theirNonce_;
  const std::uint8_t* mirrorNonce = ours_ == Role::Mirror ? ourNonce_ : theirNonce_;
  const Part parts[] = {label(prover == Role::Source ? SourceProofLabel : MirrorProofLabel),
                        {sourceNonce, MirrorFrame::NonceSize},
                        {mirrorNonce, MirrorFrame::NonceSize}};
  return mac_.hmac(key_, parts, 3, out);
}

bool Session::deriveKeys() {
  const std::uint8_t* sourceNonce = ours_ == Role::Source ? ourNonce_ : theirNonce_;
  const std::uint8_t* mirrorNonce = ours_ == Role::Mirror ? ourNonce_ : theirNonce_;
  // The labels cross over between the ends: the source's sendKey_ equals the mirror's receiveKey_,
  // and the reverse.
  const char* sendLabel = ours_ == Role::Source ? SourceToMirrorLabel : MirrorToSourceLabel;
  const char* receiveLabel = ours_ == Role::Source ? MirrorToSourceLabel : SourceToMirrorLabel;
  const Part sendParts[] = {label(sendLabel), {sourceNonce, MirrorFrame::NonceSize}, {mirrorNonce, MirrorFrame::NonceSize}};
  const Part receiveParts[] = {label(receiveLabel), {sourceNonce, MirrorFrame::NonceSize},
                               {mirrorNonce, MirrorFrame::NonceSize}};
  return mac_.hmac(key_, sendParts, 3, sendKey_) && mac_.hmac(key_, receiveParts, 3, receiveKey_);
}

bool Session::tag(const std::uint8_t (&key)[KeySize], std::uint64_t number, const std::uint8_t* raw, std::size_t size,
                  std::uint8_t (&out)[MacSize]) {
  std::uint8_t counter[8];
  // Lowest byte first, whatever the machine's own order: number 258 becomes 2, 1, 0, 0, 0, 0, 0,
  // 0.
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<std::uint8_t>(number >> (8 * i));
  const Part parts[] = {{counter, sizeof counter}, {raw, size}};
  return mac_.hmac(key, parts, 2, out);
}

// Appends the tag of the frame encoded at out[frameStart...]; on failure drops that frame.
bool Session::seal(std::vector<std::uint8_t>& out, std::size_t frameStart) {
  std::uint8_t full[MacSize];
  if (!tag(sendKey_, sent_, out.data() + frameStart, out.size() - frameStart, full)) {
    out.resize(frameStart);
    return false;
  }
  out.insert(out.end(), full, full + MirrorFrame::TagSize);
  // Advances only for a frame that stays in out; numbering a dropped one would put the peer's
  // received_ behind for good.
  ++sent_;
  return true;
}

bool Session::sendUpdate(const MirrorFrame::Update& update, std::vector<std::uint8_t>& out) {
  if (phase_ != Phase::Open || ours_ != Role::Source) return false;
  const std::size_t start = out.size();
  MirrorFrame::Update echoed = update;
  // Replaces whatever echo the caller set, in a copy because update is const.
  echoed.echo = keepaliveTaken_;
  return MirrorFrame::encodeUpdate(echoed, out) && seal(out, start);
}

bool Session::sendKeepalive(std::vector<std::uint8_t>& out) {
  if (phase_ != Phase::Open || ours_ != Role::Mirror) return false;
  const std::size_t start = out.size();
  MirrorFrame::encodeKeepalive(++keepalivesSent_, out);
  return seal(out, start);
}

std::string Session::faultText() const {
  switch (fault_) {
    case Fault::None: return "no fault";
    case Fault::Malformed: return std::string("malformed frame (") + MirrorFrame::errorName(frameError_) + ")";
    case Fault::OtherVersion:
      return "the peer speaks protocol version " + std::to_string(peerVersion_) + ", this mirror.exe version " +
             std::to_string(MirrorFrame::ProtocolVersion) + ": run the same release on both PCs";
    case Fault::WrongRole: return "hello from the wrong role";
    case Fault::ReflectedHello: return "our own hello reflected";
    case Fault::SecondHello: return "second hello";
    case Fault::ProofBeforeHello: return "proof before hello";
    case Fault::WrongKey: return "wrong key";
    case Fault::BadTag: return "a frame failed its tag (changed, replayed, reordered or dropped on the way)";
    // A mirror that gets an update too early reports "unexpected update from the source before the
    // handshake".
    case Fault::Unexpected:
      return std::string("unexpected ") + typeName(unexpected_) + (ours_ == Role::Source ? " from the mirror" : " from the source") +
             (unexpectedEarly_ ? " before the handshake" : "");
    case Fault::BadEcho: return "a keepalive counter or its echo out of order";
    case Fault::NoMac: return "HMAC failed";
  }
  return "unknown fault";
}

}  // namespace MirrorSession
