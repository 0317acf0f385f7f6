/*
 * Pins down how the .NET layer's Path functions cut, change and join UTF-16 path strings when the
 * slash is the separator and the backslash an ordinary character. Well-formed inputs sit in a
 * table of deferred calls, and each result is compared as UTF-8 with its expected text. Malformed
 * inputs are crossed with a second table that puts them into one argument at a time, and
 * ThrownType turns the outcome into a name that must be Argument. The tests share no state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/dotnet/DotNetIO.h"
#include "platform/win32/Win32Api.h"
#include "tests/platform/dotnet/DotNetTestUtil.h"

namespace {

using System::IO::Path;

// Both sides of a comparison go through this, so a mismatch is reported as readable text rather
// than as UTF-16 code units.
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

struct TPathCase {
  const char* name;
  // Holding the call instead of its result means Path runs inside the loop, under the trace that
  // names the row, and not while the table is being built.
  std::function<std::u16string()> call;
  std::u16string expected;
};

TEST(DotNetPath, Parts) {
  // The last dot of the last name decides the extension: clip.tar.mp4 leaves clip.tar, while the
  // dot in /a.b/clip counts for nothing. ChangeExtension takes the new extension with or without
  // its dot. Combine adds a slash only where one is lacking and drops the first part when the
  // second is absolute.
  const TPathCase cases[] = {
      {"file name", [] { return Path::GetFileName(u"/m/clip.mp4"); }, u"clip.mp4"},
      {"file name of a folder path", [] { return Path::GetFileName(u"/m/x.QelEditorTemp/"); }, u""},
      {"file name of a bare name", [] { return Path::GetFileName(u"clip"); }, u"clip"},
      {"backslash is a character", [] { return Path::GetFileName(u"/m/a\\b.mp4"); }, u"a\\b.mp4"},
      {"file name non-ASCII", [] { return Path::GetFileName(u"/Übung/日本 𝄞.mp4"); }, u"日本 𝄞.mp4"},
      {"folder", [] { return Path::GetDirectoryName(u"/m/clip.mp4"); }, u"/m"},
      {"folder of a top-level name", [] { return Path::GetDirectoryName(u"/clip.mp4"); }, u"/"},
      {"folder of the root", [] { return Path::GetDirectoryName(u"/"); }, u""},
      {"folder of a bare name", [] { return Path::GetDirectoryName(u"clip.mp4"); }, u""},
      {"folder of a folder path", [] { return Path::GetDirectoryName(u"a/b/"); }, u"a/b"},
      {"folder, repeated separators", [] { return Path::GetDirectoryName(u"/a//b//c"); }, u"/a/b"},
      {"folder non-ASCII", [] { return Path::GetDirectoryName(u"/Übung/𝄞/x"); }, u"/Übung/𝄞"},
      {"extension", [] { return Path::GetExtension(u"/m/clip.mp4"); }, u".mp4"},
      {"extension keeps case", [] { return Path::GetExtension(u"clip.MP4"); }, u".MP4"},
      {"extension of a trailing dot", [] { return Path::GetExtension(u"clip."); }, u""},
      {"extension of a dot name", [] { return Path::GetExtension(u"/t/.locker"); }, u".locker"},
      {"no extension after a dotted folder", [] { return Path::GetExtension(u"/a.b/clip"); }, u""},
      {"name without extension", [] { return Path::GetFileNameWithoutExtension(u"/m/clip.tar.mp4"); }, u"clip.tar"},
      {"name without extension, dot name", [] { return Path::GetFileNameWithoutExtension(u"/m/.mp4"); }, u""},
      {"name without extension, dotted folder", [] { return Path::GetFileNameWithoutExtension(u"/a.b/c"); }, u"c"},
      {"name without extension, brackets", [] { return Path::GetFileNameWithoutExtension(u"/m/a[*?].mp4"); }, u"a[*?]"},
      {"change extension", [] { return Path::ChangeExtension(u"/m/clip.mp4", u"1F.QelEditorTemp"); },
       u"/m/clip.1F.QelEditorTemp"},
      {"change extension, none there", [] { return Path::ChangeExtension(u"/m.d/clip", u"1F.QelEditorTemp"); },
       u"/m.d/clip.1F.QelEditorTemp"},
      {"change extension, trailing dot", [] { return Path::ChangeExtension(u"clip.", u".x"); }, u"clip.x"},
      {"change extension, dot name", [] { return Path::ChangeExtension(u"/m/.hidden", u"x"); }, u"/m/.x"},
      {"change extension, empty extension", [] { return Path::ChangeExtension(u"a.b", u""); }, u"a."},
      {"change extension of nothing", [] { return Path::ChangeExtension(u"", u"x"); }, u""},
      {"combine", [] { return Path::Combine(u"/a", u"b"); }, u"/a/b"},
      {"combine onto a folder path", [] { return Path::Combine(u"/a/", u"b"); }, u"/a/b"},
      {"combine an absolute second", [] { return Path::Combine(u"/a", u"/b"); }, u"/b"},
      {"combine onto nothing", [] { return Path::Combine(u"", u"b"); }, u"b"},
      {"combine nothing", [] { return Path::Combine(u"/a", u""); }, u"/a"},
  };
  for (const TPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(U8(c.call()), U8(c.expected));
  }
}

// A path with a NUL or an unpaired surrogate names no file here: every function refuses it,
// whichever argument holds it.
TEST(DotNetPath, MalformedPathsAreArgumentErrors) {
  // The first entry needs its explicit length of 12, because a plain literal would end at the NUL
  // and leave the valid path /m/cl. The last one is split into two literals since the c of clip is
  // a hex digit and would be read as part of the escape.
  const std::u16string bad[] = {
      std::u16string(u"/m/cl\0ip.mp4", 12),
      u"/m/clip\xD834.mp4",  // high surrogate without its pair
      u"/m/clip.mp4\xD834",  // ... at the end
      u"/m/\xDD1E"
      u"clip.mp4",  // low surrogate alone
  };
  // Functions with two arguments appear twice, with a well-formed value in the other position, so
  // a refusal can only come from the argument under test.
  const std::pair<const char*, std::function<void(const std::u16string&)>> functions[] = {
      {"GetFileName", [](const std::u16string& p) { Path::GetFileName(p); }},
      {"GetDirectoryName", [](const std::u16string& p) { Path::GetDirectoryName(p); }},
      {"GetExtension", [](const std::u16string& p) { Path::GetExtension(p); }},
      {"GetFileNameWithoutExtension", [](const std::u16string& p) { Path::GetFileNameWithoutExtension(p); }},
      {"ChangeExtension path", [](const std::u16string& p) { Path::ChangeExtension(p, u"x"); }},
      {"ChangeExtension extension", [](const std::u16string& p) { Path::ChangeExtension(u"/m/a.b", p); }},
      {"Combine first", [](const std::u16string& p) { Path::Combine(p, u"x"); }},
      {"Combine second", [](const std::u16string& p) { Path::Combine(u"/m", p); }},
  };
  for (const auto& [name, fn] : functions) {
    // Eight entries times four bad strings give 32 calls. The index in the trace is the position
    // in the bad array.
    for (size_t k = 0; k < std::size(bad); ++k) {
      SCOPED_TRACE(std::string(name) + " case " + std::to_string(k));
      // ThrownType tests the null and out-of-range subclasses first, so Argument here means the
      // plain ArgumentException and neither of those.
      EXPECT_EQ(dotnettest::ThrownType([&] { fn(bad[k]); }), "Argument");
    }
  }
  // A surrogate pair is a character like any other.
  EXPECT_EQ(Path::GetFileName(u"/m/\xD834\xDD1E.mp4"), u"\xD834\xDD1E.mp4");
}

}  // namespace
