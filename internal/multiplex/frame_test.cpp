/*
 * Pins the header layout to literal hex in both directions, then checks the diagnostic text built
 * from a decoded header.
 */
#include "internal/multiplex/frame.hpp"

#include <gtest/gtest.h>

#include "internal/multiplex/test_peer.hpp"

namespace tunnel::multiplex {
namespace {

TEST(FrameTest, EncodesTheWireExamples) {
  struct Case {
    FrameType type;
    std::uint16_t flags;
    std::uint32_t id;
    std::uint32_t length;
    const char* hex;
  };
  // The last row fills the flags and gives length four distinct bytes, so a dropped flag bit or
  // swapped byte order shows up.
  const Case cases[] = {
      {FrameType::kPing, kFlagSyn, 0, 5, "00 02 00 01 00 00 00 00 00 00 00 05"},
      {FrameType::kPing, kFlagAck, 0, 5, "00 02 00 02 00 00 00 00 00 00 00 05"},
      {FrameType::kWindowUpdate, kFlagAck, 2, 0, "00 01 00 02 00 00 00 02 00 00 00 00"},
      {FrameType::kWindowUpdate, kFlagFin, 4, 0, "00 01 00 04 00 00 00 04 00 00 00 00"},
      {FrameType::kWindowUpdate, kFlagRst, 6, 0, "00 01 00 08 00 00 00 06 00 00 00 00"},
      {FrameType::kGoAway, 0, 0, kGoAwayProtoErr, "00 03 00 00 00 00 00 00 00 00 00 01"},
      {FrameType::kData, 0, 2, 5, "00 00 00 00 00 00 00 02 00 00 00 05"},
      {FrameType::kData, 0xffff, 0xfffffffe, 0x01020304, "00 00 ff ff ff ff ff fe 01 02 03 04"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its hex.
    SCOPED_TRACE(c.hex);
    Bytes want = Hex(c.hex);
    EXPECT_EQ(Frame(c.type, c.flags, c.id, c.length), want);
    Header h = Decode(want.data());
    EXPECT_EQ(h, (Header{0, static_cast<std::uint8_t>(c.type), c.flags, c.id, c.length}));
  }
}

TEST(FrameTest, RendersEveryFieldInDecimal) {
  // Version 1 and type 4 lie outside the defined values yet must decode and print unchanged. Flags
  // 01 02 give 258, and the stream ID and length have their top bit set, so signed formatting
  // would print them as negative.
  EXPECT_EQ(Render(Decode(Hex("01 04 01 02 80 00 00 01 ff ff ff ff").data())),
            "Vsn:1 Type:4 Flags:258 StreamID:2147483649 Length:4294967295");
}

}  // namespace
}  // namespace tunnel::multiplex
