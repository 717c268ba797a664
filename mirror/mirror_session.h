// One connection's protocol between a source and a mirror, from either end, with no socket and no
// operating system: the bytes that arrive go in, the bytes to send and what happened come out.
//
// The handshake, with a key both ends hold (the key file's 32 random bytes, secret/secret.h):
//   1. Each side sends a Hello: the protocol's version, its role and a fresh random nonce.
//   2. The mirror proves first: HMAC(key, "mirror proof" label, source nonce, mirror nonce).
//   3. The source checks that proof and only then proves itself the same way with its own label,
//      so a stranger that connects to the source learns nothing computed from the key.
// Both then derive one session key per direction, HMAC(key, direction label, both nonces), and
// every later frame carries a tag: the first TagSize bytes of HMAC(that direction's key, the
// frame's number in that direction as 64 bits, the frame's header and body). The number is
// counted by both ends and never sent, so a changed, injected, replayed, reordered or dropped
// frame fails its tag. Anything out of turn, malformed or failing a check ends the session with
// a fault; nothing is taken from it afterwards.
//
// The mirror numbers its keepalives (1, 2, ...) and each update from the source echoes the
// latest keepalive the source had taken when it sent it (0 before the first): the mirror, which
// knows when it sent each keepalive, so learns how long an update can have been on its way
// (mirror/keepalive_times.h).
//
// The HMAC itself comes from outside (Mac): Windows' CNG in mirror.exe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mirror/mirror_frame.h"

namespace MirrorSession {

using MirrorFrame::Role;

constexpr std::size_t KeySize = 32;
constexpr std::size_t MacSize = 32;

struct Part {
  const std::uint8_t* data;
  std::size_t size;
};

// HMAC-SHA256 of the concatenated parts under `key`.
class Mac {
 public:
  virtual ~Mac() = default;
  virtual bool hmac(const std::uint8_t (&key)[KeySize], const Part* parts, std::size_t count,
                    std::uint8_t (&out)[MacSize]) = 0;
};

enum class Fault {
  None,
  Malformed,         // a frame the reader refused (see frameError())
  OtherVersion,      // the peer speaks another protocol version (see peerVersion())
  WrongRole,         // a Hello from a peer of our own role
  ReflectedHello,    // a Hello carrying our own nonce
  SecondHello,
  ProofBeforeHello,
  WrongKey,          // the peer's proof does not check out (a wrong key, or our proof reflected)
  BadTag,            // a frame after the handshake whose tag does not check out
  Unexpected,        // a frame its sender may not send at this point (see unexpected())
  BadEcho,           // a keepalive counter that did not grow, or an echo of no keepalive sent
  NoMac,             // the platform's HMAC failed
};

// Short name for tests and log lines ("wrong-key").
const char* faultName(Fault fault);

enum class Event {
  None,           // no whole frame yet, or the session has ended
  Handshake,      // a handshake frame was taken
  Authenticated,  // the peer has proved itself: frames may flow
  Update,         // an update from the source: see update()
  Keepalive,      // a keepalive from the mirror
};

class Session {
 public:
  // `key` and `mac` must outlive the session; `nonce` is this side's fresh random nonce.
  Session(Role ours, const std::uint8_t (&key)[KeySize], const std::uint8_t (&nonce)[MirrorFrame::NonceSize],
          Mac& mac);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Appends our Hello: the first bytes to send.
  void start(std::vector<std::uint8_t>& out);

  struct Step {
    std::size_t used = 0;
    Event event = Event::None;
  };
  // Takes bytes from `data` up to the end of one frame and acts on it; frames to send in answer
  // are appended to `out`. Call again with the rest. Once the session has a fault it takes
  // nothing more (used 0).
  Step receive(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

  // Append one tagged frame once the session is open: updates from the source (their echo set
  // here, to the latest keepalive taken), keepalives from the mirror (numbered here). False
  // (nothing appended) for an update outside the frame's bounds, a frame this side may not send,
  // or a failed HMAC.
  bool sendUpdate(const MirrorFrame::Update& update, std::vector<std::uint8_t>& out);
  bool sendKeepalive(std::vector<std::uint8_t>& out);
  // The mirror's: the counter of the latest keepalive appended (0 before the first).
  std::uint32_t keepalivesSent() const { return keepalivesSent_; }

  bool open() const { return phase_ == Phase::Open; }
  Fault fault() const { return fault_; }
  // One line on why the session ended, for the log.
  std::string faultText() const;
  MirrorFrame::Error frameError() const { return frameError_; }
  std::uint16_t peerVersion() const { return peerVersion_; }
  MirrorFrame::Type unexpected() const { return unexpected_; }
  const MirrorFrame::Update& update() const { return frame_.update; }

 private:
  enum class Phase { Hello, Proof, Open, Ended };

  Event take(std::vector<std::uint8_t>& out);
  Event takeHandshake(std::vector<std::uint8_t>& out);
  bool proof(Role prover, std::uint8_t (&out)[MacSize]);
  bool deriveKeys();
  bool tag(const std::uint8_t (&key)[KeySize], std::uint64_t number, const std::uint8_t* raw, std::size_t size,
           std::uint8_t (&out)[MacSize]);
  bool seal(std::vector<std::uint8_t>& out, std::size_t frameStart);
  Event end(Fault fault);

  Role ours_;
  const std::uint8_t (&key_)[KeySize];
  Mac& mac_;
  Phase phase_ = Phase::Hello;
  Fault fault_ = Fault::None;
  MirrorFrame::Error frameError_ = MirrorFrame::Error::None;
  std::uint16_t peerVersion_ = 0;
  MirrorFrame::Type unexpected_ = MirrorFrame::Type::Keepalive;
  bool unexpectedEarly_ = false;  // ... before the handshake was done
  std::uint8_t ourNonce_[MirrorFrame::NonceSize] = {};
  std::uint8_t theirNonce_[MirrorFrame::NonceSize] = {};
  std::uint8_t sendKey_[KeySize] = {};
  std::uint8_t receiveKey_[KeySize] = {};
  std::uint64_t sent_ = 0;      // tagged frames sent
  std::uint64_t received_ = 0;  // tagged frames received
  std::uint32_t keepalivesSent_ = 0;   // the mirror's counter
  std::uint32_t keepaliveTaken_ = 0;   // the source's: the latest counter taken, echoed in updates
  std::uint32_t echoTaken_ = 0;        // the mirror's: the latest echo taken
  MirrorFrame::Reader reader_;
  MirrorFrame::Frame frame_;
};

}  // namespace MirrorSession
