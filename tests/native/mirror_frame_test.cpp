/*
 * Checks the byte format that the two ends of a mirror link exchange, in both directions. Encoders
 * append frames to one byte stream, and a Reader takes it back in pieces: feed consumes bytes
 * until a frame is complete, parse turns it into a Frame, and next makes way for the one after.
 * Malformed frames are put together by hand, since the encoder refuses items outside the bounds.
 * An error stays with its Reader, so each case starts a new one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mirror/mirror_frame.h"

using namespace MirrorFrame;

namespace {

Hello helloOf(Role role, std::uint8_t fill) {
  Hello hello;
  hello.version = ProtocolVersion;
  hello.role = role;
  std::memset(hello.nonce, fill, NonceSize);
  return hello;
}

// Items are appended through update.count, which starts at zero, so the caller must keep within
// MaxItems items of MaxItemSize bytes each. The echo is left at its default, which the round trip
// expects to arrive as 0.
Update updateOf(bool up, std::uint16_t ageMs, const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& items) {
  Update update;
  update.simulatorUp = up;
  update.ageMs = ageMs;
  for (const auto& [offset, bytes] : items) {
    UpdateItem& item = update.items[update.count++];
    item.offset = offset;
    item.size = static_cast<std::uint16_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(item.bytes, bytes.data(), bytes.size());
  }
  return update;
}

// Feeds `stream` `chunk` bytes at a time and collects every frame, parsed; stops at an error.
std::vector<Frame> readAll(Reader& reader, const std::vector<std::uint8_t>& stream, std::size_t chunk) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < stream.size() && reader.error() == Error::None) {
    const std::size_t piece = std::min(chunk, stream.size() - at);
    std::size_t used = 0;
    // feed may stop at the end of a frame with part of the piece unused, so the rest is offered
    // again after next. A stream given in one piece needs this to yield all its frames.
    while (used < piece && reader.error() == Error::None) {
      used += reader.feed(stream.data() + at + used, piece - used);
      if (reader.hasFrame()) {
        Frame frame;
        // A refused body leaves its error in the reader, and that ends the outer loop as well as
        // this one.
        if (reader.parse(frame) != Error::None) break;
        frames.push_back(frame);
        reader.next();
      }
    }
    at += used;
  }
  return frames;
}

// Writes a header by hand, so that a test can claim a length no encoder would. The length is
// little-endian: header(3, 0x0102) gives 3, 2, 1, 0, 0.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t length) {
  return {type, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

}  // namespace

TEST(MirrorFrame, EveryFrameTypeRoundTripsWhateverTheChunking) {
  std::vector<std::uint8_t> stream;
  encodeHello(helloOf(Role::Mirror, 0xA5), stream);
  std::uint8_t mac[ProofSize];
  for (std::uint32_t i = 0; i < ProofSize; ++i) mac[i] = static_cast<std::uint8_t>(i * 7);
  encodeProof(mac, stream);
  // The age, the echo and the keepalive counter below are made of differing bytes, so a wrong byte
  // order cannot pass. The second item starts 64 bytes below the end of the 64 KiB data area.
  Update echoing = updateOf(true, 0x1234, {{0x2400, {1, 2, 3, 4, 5, 6, 7, 8}},
                                           {0xFFC0, std::vector<std::uint8_t>(MaxItemSize, 9)}});
  echoing.echo = 0xC0FFEE42;
  ASSERT_TRUE(encodeUpdate(echoing, stream));
  encodeKeepalive(0x89ABCDEF, stream);
  ASSERT_TRUE(encodeUpdate(updateOf(false, MaxAgeMs, {}), stream));

  // Pieces of 1, 3 and 7 bytes cut headers and bodies at changing places; the last size delivers
  // all five frames in one piece.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    Reader reader;
    const std::vector<Frame> frames = readAll(reader, stream, chunk);
    ASSERT_EQ(reader.error(), Error::None);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].type, Type::Hello);
    EXPECT_EQ(frames[0].hello.role, Role::Mirror);
    EXPECT_EQ(frames[0].hello.nonce[NonceSize - 1], 0xA5);
    EXPECT_EQ(frames[1].type, Type::Proof);
    EXPECT_EQ(std::memcmp(frames[1].proof, mac, ProofSize), 0);
    EXPECT_EQ(frames[2].type, Type::Update);
    EXPECT_TRUE(frames[2].update.simulatorUp);
    EXPECT_EQ(frames[2].update.ageMs, 0x1234);
    EXPECT_EQ(frames[2].update.echo, 0xC0FFEE42u);
    ASSERT_EQ(frames[2].update.count, 2u);
    EXPECT_EQ(frames[2].update.items[0].offset, 0x2400u);
    EXPECT_EQ(frames[2].update.items[0].size, 8u);
    EXPECT_EQ(frames[2].update.items[0].bytes[7], 8);
    EXPECT_EQ(frames[2].update.items[1].offset, 0xFFC0u);
    EXPECT_EQ(frames[2].update.items[1].size, MaxItemSize);
    EXPECT_EQ(frames[3].type, Type::Keepalive);
    EXPECT_EQ(frames[3].keepalive, 0x89ABCDEFu);
    EXPECT_EQ(frames[4].type, Type::Update);
    EXPECT_EQ(frames[4].update.echo, 0u);
    EXPECT_FALSE(frames[4].update.simulatorUp);
    EXPECT_EQ(frames[4].update.ageMs, MaxAgeMs);
    EXPECT_EQ(frames[4].update.count, 0u);
  }
}

// A bad header is refused from its five bytes alone: the body that follows is never taken.
TEST(MirrorFrame, RefusesABadTypeOrLengthBeforeTakingTheBody) {
  // Types 1 to 4 are in use, so 0 and 5 are the nearest wrong ones. The wrong lengths lie one byte
  // outside what their type allows, apart from the last, which claims almost 4 GiB.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> head;
    Error error;
  } cases[] = {
      {"type 0", header(0, 0), Error::UnknownType},
      {"type 5", header(5, 0), Error::UnknownType},
      {"type 255", header(255, 4), Error::UnknownType},
      {"short hello", header(1, HelloBodySize - 1), Error::BadLength},
      {"long proof", header(2, ProofSize + 1), Error::BadLength},
      {"keepalive shorter than its counter", header(4, KeepaliveBodySize - 1), Error::BadLength},
      {"keepalive longer than its counter", header(4, KeepaliveBodySize + 1), Error::BadLength},
      {"update below its flags, age, echo and count", header(3, UpdateHeadSize - 1), Error::BadLength},
      {"update above the cap", header(3, MaxUpdateBodySize + 1), Error::BadLength},
      {"length 4 GiB", header(3, 0xFFFFFFFF), Error::BadLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> stream = c.head;
    // The spare bytes give a reader that went past the header something to take, and feed would
    // then return more than HeaderSize.
    stream.resize(stream.size() + 64, 0);
    Reader reader;
    EXPECT_EQ(reader.feed(stream.data(), stream.size()), HeaderSize);
    EXPECT_EQ(reader.error(), c.error);
    EXPECT_FALSE(reader.hasFrame());
    EXPECT_EQ(reader.feed(stream.data(), stream.size()), 0u) << "the reader went on after an error";
  }
}

TEST(MirrorFrame, RefusesMalformedBodies) {
  std::vector<std::uint8_t> hello;
  encodeHello(helloOf(Role::Source, 1), hello);
  std::vector<std::uint8_t> update;
  ASSERT_TRUE(encodeUpdate(updateOf(true, 0, {{0x2400, {1, 2, 3, 4}}}), update));
  // update: header(5) flags(1) age(2) echo(4) count(1) offset(4) size(2) bytes(4)

  auto with = [](std::vector<std::uint8_t> frame, std::size_t at, std::uint8_t value) {
    frame[at] = value;
    return frame;
  };
  // The header carries the true body size, which gets the frame past the length check, so the
  // refusal has to come from the counts and sizes inside.
  auto updateBody = [](const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> frame = header(3, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
  };
  // In the hello the version starts at byte 9, so setting byte 10 catches a check of its low byte
  // alone. An item of size 1 at 0xFFFFFFFF would end at 0 if the sum wrapped in 32 bits, and must
  // still be refused. The item above the cap brings no bytes and yet must give BadItem, so its
  // size is judged before the room left in the body.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> frame;
    Error error;
  } cases[] = {
      {"hello without its mark", with(hello, 5, 'X'), Error::BadMagic},
      {"hello of version 1", with(hello, 9, 1), Error::BadVersion},
      {"hello of version 258", with(hello, 10, 1), Error::BadVersion},
      {"hello of role 3", with(hello, 11, 3), Error::BadRole},
      {"flag 2", with(update, 5, 2), Error::BadFlag},
      {"item of size 0", updateBody({1, 0, 0, 0, 0, 0, 0, 1, 0, 0x24, 0, 0, 0, 0}), Error::BadItem},
      {"item above the item cap", updateBody({1, 0, 0, 0, 0, 0, 0, 1, 0, 0x24, 0, 0, MaxItemSize + 1, 0}), Error::BadItem},
      {"item past the data area", updateBody({1, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0, 0, 2, 0, 1, 2}), Error::BadItem},
      {"item at offset 4 GiB - 1", updateBody({1, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 1}), Error::BadItem},
      {"more items than the cap", updateBody({1, 0, 0, 0, 0, 0, 0, MaxItems + 1}), Error::BadItemCount},
      {"count beyond the body", updateBody({1, 0, 0, 0, 0, 0, 0, 2, 0, 0x24, 0, 0, 1, 0, 7}), Error::BadItemCount},
      {"item bytes beyond the body", updateBody({1, 0, 0, 0, 0, 0, 0, 1, 0, 0x24, 0, 0, 4, 0, 7}), Error::BadItemCount},
      {"bytes after the last item", updateBody({1, 0, 0, 0, 0, 0, 0, 1, 0, 0x24, 0, 0, 1, 0, 7, 0}), Error::BadItemCount},
      {"no items but a body", updateBody({0, 0, 0, 0, 0, 0, 0, 0, 0}), Error::BadItemCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader reader;
    readAll(reader, c.frame, c.frame.size());
    EXPECT_EQ(reader.error(), c.error);
    EXPECT_FALSE(reader.hasFrame());
  }
}

TEST(MirrorFrame, EncodeUpdateRefusesItemsOutsideTheBounds) {
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(encodeUpdate(updateOf(true, 0, {{0xFFFF, {1, 2}}}), out));
  EXPECT_FALSE(encodeUpdate(updateOf(true, 0, {{0x2400, {}}}), out));
  Update tooMany = updateOf(true, 0, {});
  tooMany.count = MaxItems + 1;
  EXPECT_FALSE(encodeUpdate(tooMany, out));
  // One output served all three calls, so a refusal must add nothing: part of a frame would throw
  // the stream out of step.
  EXPECT_TRUE(out.empty());
}

// Once tags begin, each frame's tag follows its body and is handed on apart from it; the
// header's length still counts the body alone.
TEST(MirrorFrame, TagsFollowTheBodyOnceExpected) {
  std::vector<std::uint8_t> update;
  ASSERT_TRUE(encodeUpdate(updateOf(true, 7, {{0x2400, {1, 2}}}), update));
  std::vector<std::uint8_t> keepalive;
  encodeKeepalive(1, keepalive);
  std::vector<std::uint8_t> stream = update;
  // The tags are made up, as the reader hands them on without judging them. Different starting
  // values tell the first frame's tag from the second's.
  for (std::uint8_t i = 0; i < TagSize; ++i) stream.push_back(static_cast<std::uint8_t>(0xA0 + i));
  stream.insert(stream.end(), keepalive.begin(), keepalive.end());
  for (std::uint8_t i = 0; i < TagSize; ++i) stream.push_back(static_cast<std::uint8_t>(0xB0 + i));

  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    Reader reader;
    reader.expectTags();
    std::vector<std::vector<std::uint8_t>> raws;
    std::vector<std::uint8_t> tags;
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < stream.size();) {
      at += reader.feed(stream.data() + at, std::min(chunk, stream.size() - at));
      if (reader.hasFrame()) {
        // The raw bytes, the tag and the parsed frame are all taken before next, which lets the
        // reader move on.
        raws.emplace_back(reader.raw(), reader.raw() + reader.rawSize());
        tags.insert(tags.end(), reader.tag(), reader.tag() + TagSize);
        frames.emplace_back();
        ASSERT_EQ(reader.parse(frames.back()), Error::None);
        reader.next();
      }
    }
    ASSERT_EQ(reader.error(), Error::None);
    ASSERT_EQ(raws.size(), 2u);
    EXPECT_EQ(raws[0], update);
    EXPECT_EQ(raws[1], keepalive);
    EXPECT_EQ(tags[0], 0xA0);
    EXPECT_EQ(tags[TagSize], 0xB0);
    EXPECT_EQ(tags.back(), 0xB0 + TagSize - 1);
    EXPECT_EQ(frames[0].update.ageMs, 7);
    EXPECT_EQ(frames[0].update.items[0].bytes[1], 2);
    EXPECT_EQ(frames[1].type, Type::Keepalive);
  }
}
