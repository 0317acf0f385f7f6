/*
 * Checks how boxes keep their sizes over a real file, a memory buffer and a sink that counts
 * without storing. A box starts with an 8-byte header, its bytes also lengthen the writer beneath
 * it, and Close patches the final size into the header. Inner boxes therefore close before the
 * outer one. A failed write stays remembered and comes back from the box's Close and the file's
 * Finish.
 */
#include "export/mux/MP4AtomWriter.h"

#include <gtest/gtest.h>

#include "platform/win32/Win32Api.h"
#include "tests/export/mux/BoxDump.h"
#include "tests/export/mux/TestSinks.h"
#include "tests/support/Fixtures.h"

using namespace muxtest;

TEST(MP4AtomWriter, BoxOnFileHasItsSizeTypeAndLength) {
  qeltest::TempDir dir;
  {
    TMPAtomContainer file(nullptr, dir.FileW("a.mp4"));
    ASSERT_TRUE(file.IsOpen());
    file.AppendU32(0xA1B2C3D4);  // L = 4
    Atom box(&file, file.Length(), MP4BoxType("free"));
    const uint8_t payload[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(box.Append(payload, 5), S_OK);
    EXPECT_EQ(box.Length(), 13u);
    EXPECT_EQ(box.Position(), 4u);
    EXPECT_EQ(box.Close(), S_OK);
    EXPECT_EQ(file.Length(), 4u + 8u + 5u);
    EXPECT_EQ(file.Finish(), S_OK);
  }
  auto bytes = qeltest::ReadWholeFile(dir.File("a.mp4"));
  ASSERT_EQ(bytes.size(), 17u);
  EXPECT_EQ(BE32(&bytes[4]), 13u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "free");
  EXPECT_EQ(bytes[16], 5);
}

TEST(MP4AtomWriter, NestedBoxPatchesOnlyItsOwnSize) {
  TMemWriter out;
  out.AppendZeros(3);
  Atom outer(&out, out.Length(), MP4BoxType("moov"));
  outer.AppendU32(7);
  Atom inner(&outer, outer.Length(), MP4BoxType("trak"));
  // 3 zeros, the outer header of 8 and the U32 of 4 make 15: Position counts from the start of the
  // output, although the offset passed in, 12, is relative to the outer box.
  EXPECT_EQ(inner.Position(), 3u + 12u);
  inner.AppendU16(0xBEEF);
  EXPECT_EQ(inner.Close(), S_OK);
  EXPECT_EQ(BE32(&out.bytes[15]), 10u);
  EXPECT_EQ(BE32(&out.bytes[3]), 8u) << "the outer box is not patched before its own Close";
  // The inner box's 10 bytes count in the outer one: 8 + 4 + 10.
  EXPECT_EQ(outer.Length(), 22u);
  EXPECT_EQ(outer.Close(), S_OK);
  EXPECT_EQ(BE32(&out.bytes[3]), 22u);
}

TEST(MP4AtomWriter, CloseAtTheFourGiBLimit) {
  static const uint8_t unused[1] = {};
  struct Case {
    uint64_t length;
    HRESULT expected;
  } cases[] = {{0xFFFFFFFFull, S_OK}, {0x100000000ull, E_INVALIDARG}};
  for (const Case& c : cases) {
    TCountingWriter out;
    Atom box(&out, 0, MP4BoxType("mdat"));
    // The sink never reads the bytes, so one small buffer stands in for gigabytes.
    uint64_t left = c.length - 8;
    while (left > 0) {
      // Append takes a 32-bit count, so the largest valid box goes out as 0x80000000 and then
      // 0x7FFFFFF7 bytes.
      uint32_t n = left > 0x80000000ull ? 0x80000000u : uint32_t(left);
      box.Append(unused, n);
      left -= n;
    }
    // Cleared so that whatever is found below was written by Close.
    out.lastReplace.clear();
    EXPECT_EQ(box.Close(), c.expected) << c.length;
    if (c.expected == S_OK) {
      ASSERT_EQ(out.lastReplace.size(), 4u);
      EXPECT_EQ(BE32(out.lastReplace.data()), 0xFFFFFFFFu);
    } else {
      EXPECT_TRUE(out.lastReplace.empty()) << "the size stays 8";
    }
  }
}

TEST(MP4AtomWriter, FileThatCannotBeCreatedFailsEveryWrite) {
  qeltest::TempDir dir;
  for (std::u16string name : {std::u16string(u"/dev/full"), dir.FileW("missing/folder/a.mp4")}) {
    TMPAtomContainer file(nullptr, name);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Status(), E_FAIL);
    EXPECT_EQ(file.AppendU32(1), E_FAIL);
    EXPECT_EQ(file.Length(), 4u);
    EXPECT_EQ(file.Finish(), E_FAIL);
  }
}

TEST(MP4AtomWriter, FailedWriteAdvancesLengthAndReachesTheBoxAndTheFile) {
  qeltest::TempDir dir;
  TMPAtomContainer file(nullptr, dir.FileW("full.mp4"));
  ASSERT_TRUE(file.IsOpen());
  std::vector<uint8_t> block(4096, 0x5A);
  HRESULT boxClose;
  {
    // The first block ends at 8 + 4096 = 4104 and fits; the second would end at 8200. The limit
    // object is gone before Status and Finish are checked, so those report a remembered failure.
    TFileSizeLimit limit(6000);
    Atom box(&file, 0, MP4BoxType("mdat"));
    EXPECT_EQ(box.Append(block.data(), 4096), S_OK);
    EXPECT_EQ(box.Append(block.data(), 4096), E_FAIL);
    EXPECT_EQ(box.Append(block.data(), 16), E_FAIL);
    EXPECT_EQ(box.Length(), 8u + 4096 + 4096 + 16);
    EXPECT_EQ(file.Length(), box.Length());
    boxClose = box.Close();
  }
  EXPECT_EQ(boxClose, E_FAIL) << "a box over lost bytes does not close clean";
  EXPECT_EQ(file.Status(), E_FAIL);
  EXPECT_EQ(file.Finish(), E_FAIL);
}
