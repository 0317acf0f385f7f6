// The XML serializer under the custom-properties files: texts that come back as they went in, the
// document's form (byte-order mark, declaration, root named after the type, accepted by xmllint),
// what the writer refuses, and documents the reader refuses.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "managed/QelEditorCore.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/xml/XmlSerializer.h"
#include "tests/managed/ObjectsTestSupport.h"

using namespace QelPlayerCore;
using namespace objtest;
using System::IO::MemoryStream;
using System::Xml::Serialization::XmlSerializer;

namespace {

// Copies byte for byte, so zero bytes and the byte-order mark survive for the searches below.
std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

struct TTextCase {
  // Becomes part of the generated test's name, so it must be unique in its suite and hold only
  // letters, digits or underscores.
  const char* name;
  std::u16string text;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of dumping the object.
void PrintTo(const TTextCase& c, std::ostream* os) { *os << c.name; }

class XmlText : public ::testing::TestWithParam<TTextCase> {};

TEST_P(XmlText, ComesBackAsElementTextAndAsAttribute) {
  TTestProperties p;
  p.title = GetParam().text;
  p.version = GetParam().text;
  // The second tag shows that the text under test neither vanishes nor swallows its neighbour: for
  // the Empty case two tags must come back, the first of them empty.
  p.tags = {GetParam().text, u"x"};
  MemoryStream stream;
  ASSERT_TRUE(TQelEditorCore::ObjectToStream(std::make_shared<TTestProperties>(p), stream, TestPropertiesType()));
  // Writing leaves the position after the document, so the stream has to be rewound before it is
  // read.
  stream.SetPosition(0);
  auto back = std::dynamic_pointer_cast<TTestProperties>(TQelEditorCore::StreamToObject(stream, TestPropertiesType()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, p.title);
  EXPECT_EQ(back->version, p.version);
  EXPECT_EQ(back->tags, p.tags);
}

// An XML parser turns a raw \r\n or \r into \n, and a raw tab or line break inside an attribute
// into a space, so LineBreaksAndTabs survives only if the writer escapes them. The sequence ]]>
// may not stand raw in element text. Astral needs surrogate pairs, and U+FFFD is the last
// character below U+10000 that XML allows.
INSTANTIATE_TEST_SUITE_P(
    Xml, XmlText,
    ::testing::Values(TTextCase{"Empty", u""}, TTextCase{"Plain", u"plain words"},
                      TTextCase{"Markup", u"<a href=\"x\">&amp;'</a>"}, TTextCase{"EdgeSpaces", u"  spaced  "},
                      TTextCase{"LineBreaksAndTabs", u"a\r\nb\rc\n\td"}, TTextCase{"CdataEnd", u"]]>"},
                      TTextCase{"Accents", u"\u00e9\u00e8\u00ea \u4e2d\u6587"},
                      TTextCase{"Astral", u"\U0001F600\U0001D11E"}, TTextCase{"HighestBmp", u"\uFFFD\uE000"}),
    [](const ::testing::TestParamInfo<TTextCase>& i) { return std::string(i.param.name); });

TEST(Xml, TheDocumentHasItsMarkDeclarationAndTypeRoot) {
  MemoryStream stream;
  stream.Write("keep", 4);  // written at the stream's position, which is left open
  ASSERT_TRUE(TQelEditorCore::ObjectToStream(SampleProperties(), stream, TestPropertiesType()));
  EXPECT_TRUE(stream.CanWrite());
  const std::string all = Text(stream.ToArray());
  ASSERT_GT(all.size(), 7u);
  // Four bytes of "keep" and three of the UTF-8 mark make seven: the document is added at the
  // current position and what was there before stays.
  EXPECT_EQ(all.substr(0, 7), "keep\xEF\xBB\xBF");
  const std::string doc = all.substr(7);
  std::string head = doc.substr(0, doc.find('\n'));
  // Lower-casing accepts either utf-8 or UTF-8 in the declaration. The cast matters because
  // tolower is undefined for negative char values.
  for (char& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(head, "<?xml version=\"1.0\" encoding=\"utf-8\"?>") << doc;
  EXPECT_NE(doc.find("<TestProperties version=\"2 &quot;quoted&quot;\">"), std::string::npos) << doc;

  qeltest::TempDir dir;
  // Skips the four bytes of "keep", since an XML declaration is valid only at the very start of a
  // document, after the optional mark.
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("p.obj"), all.data() + 4, all.size() - 4));
  std::string out;
  // Standard error is merged into out so that a failure shows the parser's own message.
  EXPECT_EQ(qeltest::RunCommand("xmllint --noout '" + dir.File("p.obj") + "' 2>&1", &out), 0) << out;
  EXPECT_EQ(qeltest::RunCommand("xmllint --xpath 'string(/TestProperties/Title)' '" + dir.File("p.obj") + "'", &out),
            0);
  // string() yields the text with its entities resolved, so this checks the escaping with an
  // independent parser. The final line break is added by xmllint.
  EXPECT_EQ(out, "Arrow <here> & there\n");
}

TEST(Xml, ANullObjectIsWrittenAsNilAndReadsBackNull) {
  MemoryStream stream;
  ASSERT_TRUE(TQelEditorCore::ObjectToStream(nullptr, stream, TestPropertiesType()));
  // The nil marker is what lets the reader tell a null object from one whose fields are all empty.
  EXPECT_NE(Text(stream.ToArray()).find("xsi:nil=\"true\""), std::string::npos);
  stream.SetPosition(0);
  EXPECT_EQ(TQelEditorCore::StreamToObject(stream, TestPropertiesType()), nullptr);
}

// ---- what the writer refuses: nothing reaches the stream, the answer is false

class TScripted : public IXmlSerializable {
 public:
  // Takes the type name and the body from the test case, so one class can pose as a mismatched
  // type or misuse the writer. ReadXml does nothing, as these tests read back through
  // TTestProperties.
  TScripted(std::u16string type, std::function<void(System::Xml::XmlWriter&)> write)
      : type_(std::move(type)), write_(std::move(write)) {}
  std::u16string GetTypeName() const override { return type_; }
  void WriteXml(System::Xml::XmlWriter& w) const override { write_(w); }
  void ReadXml(const System::Xml::XmlElement&) override {}

 private:
  std::u16string type_;
  std::function<void(System::Xml::XmlWriter&)> write_;
};

struct TWriteCase {
  const char* name;
  // Compared with the name in the descriptor, which is TestProperties throughout; the AnotherType
  // case differs in this alone.
  std::u16string objectType;
  // Runs with the root element already open, so its attribute calls land on the root.
  std::function<void(System::Xml::XmlWriter&)> write;
};
void PrintTo(const TWriteCase& c, std::ostream* os) { *os << c.name; }

class XmlRefusedWrite : public ::testing::TestWithParam<TWriteCase> {};

TEST_P(XmlRefusedWrite, GivesFalseAndWritesNothing) {
  const TWriteCase& c = GetParam();
  MemoryStream stream;
  EXPECT_FALSE(
      TQelEditorCore::ObjectToStream(std::make_shared<TScripted>(c.objectType, c.write), stream, TestPropertiesType()));
  // Some cases fail after valid calls, such as AttributeAfterContent, which first writes "t". A
  // length of zero therefore requires that output is held back until the whole object has
  // succeeded.
  EXPECT_EQ(stream.Length(), 0);
}

using XW = System::Xml::XmlWriter;
// The NUL and the lone surrogates are built with the count constructor: a literal u"\0" would
// convert to an empty string, and a universal character name cannot denote a surrogate.
// DuplicateAttribute fails at its second call, the first being legal. ClosingTheRoot tries to end
// an element that the serializer opened, not the object. ThrowingObject expects an ordinary
// exception from the object to become a false result.
INSTANTIATE_TEST_SUITE_P(
    Xml, XmlRefusedWrite,
    ::testing::Values(
        TWriteCase{"AnotherType", u"OtherType", [](XW&) {}},
        TWriteCase{"NulInText", u"TestProperties", [](XW& w) { w.WriteString(std::u16string(1, u'\0')); }},
        TWriteCase{"ControlInText", u"TestProperties", [](XW& w) { w.WriteElementString(u"T", u"a\x01"); }},
        TWriteCase{"UnpairedSurrogate", u"TestProperties",
                   [](XW& w) { w.WriteString(std::u16string(1, char16_t(0xD800))); }},
        TWriteCase{"LoneLowSurrogate", u"TestProperties",
                   [](XW& w) { w.WriteAttributeString(u"a", std::u16string(1, char16_t(0xDC00))); }},
        TWriteCase{"NonCharacter", u"TestProperties", [](XW& w) { w.WriteString(u"\uFFFF"); }},
        TWriteCase{"NameWithSpace", u"TestProperties", [](XW& w) { w.WriteStartElement(u"a b"); }},
        TWriteCase{"NameWithPrefix", u"TestProperties", [](XW& w) { w.WriteStartElement(u"x:a"); }},
        TWriteCase{"EmptyName", u"TestProperties", [](XW& w) { w.WriteElementString(u"", u"v"); }},
        TWriteCase{"NameStartingWithDigit", u"TestProperties", [](XW& w) { w.WriteAttributeString(u"1a", u"v"); }},
        TWriteCase{"XmlnsAttribute", u"TestProperties", [](XW& w) { w.WriteAttributeString(u"xmlns", u"urn:x"); }},
        TWriteCase{"DuplicateAttribute", u"TestProperties",
                   [](XW& w) { w.WriteAttributeString(u"a", u"1"), w.WriteAttributeString(u"a", u"2"); }},
        TWriteCase{"AttributeAfterContent", u"TestProperties",
                   [](XW& w) { w.WriteString(u"t"), w.WriteAttributeString(u"a", u"1"); }},
        TWriteCase{"ClosingTheRoot", u"TestProperties", [](XW& w) { w.WriteEndElement(); }},
        TWriteCase{"ThrowingObject", u"TestProperties", [](XW&) { throw std::runtime_error("broken"); }}),
    [](const ::testing::TestParamInfo<TWriteCase>& i) { return std::string(i.param.name); });

// The script leaves Tag and Tags open, and the serializer has to close both before the root.
// Reading back a single tag, "open", proves the nesting was kept.
TEST(Xml, ElementsLeftOpenAreClosed) {
  MemoryStream stream;
  ASSERT_TRUE(TQelEditorCore::ObjectToStream(
      std::make_shared<TScripted>(
          u"TestProperties",
          [](XW& w) { w.WriteStartElement(u"Tags"), w.WriteStartElement(u"Tag"), w.WriteString(u"open"); }),
      stream, TestPropertiesType()));
  stream.SetPosition(0);
  auto back = std::dynamic_pointer_cast<TTestProperties>(TQelEditorCore::StreamToObject(stream, TestPropertiesType()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tags, std::vector<std::u16string>{u"open"});
}

// Unlike the refused writes above, which give false, a failure of the stream itself must come
// through as its own exception, for writing and reading alike.
TEST(Xml, TheStreamsOwnErrorsReachTheCaller) {
  MemoryStream closed;
  closed.Close();
  EXPECT_THROW(TQelEditorCore::ObjectToStream(SampleProperties(), closed, TestPropertiesType()),
               System::ObjectDisposedException);
  EXPECT_THROW(TQelEditorCore::StreamToObject(closed, TestPropertiesType()), System::ObjectDisposedException);
}

// ---- what the reader refuses

struct TReadCase {
  const char* name;
  // A std::string rather than a char pointer, because a case may contain zero bytes.
  std::string bytes;
};
void PrintTo(const TReadCase& c, std::ostream* os) { *os << c.name; }

class XmlRefusedRead : public ::testing::TestWithParam<TReadCase> {};

TEST_P(XmlRefusedRead, ThrowsInvalidOperationAndClosesTheStream) {
  // The test keeps its own shared pointer, so the stream can still be queried after the failed
  // read.
  auto stream = StreamOf(std::vector<uint8_t>(GetParam().bytes.begin(), GetParam().bytes.end()));
  EXPECT_THROW(TQelEditorCore::StreamToObject(*stream, TestPropertiesType()), System::InvalidOperationException);
  EXPECT_FALSE(stream->CanRead()) << "the reader's close closes the stream";
}

// InvalidUtf8 follows the lead byte C3 with 28, which is not a continuation byte. Utf16WithItsMark
// passes its length of 10 explicitly, as construction from the literal alone would stop at the
// first zero byte. Both DTD cases must fail instead of having their entity expanded.
// CountNotANumber is well-formed XML and fails later, inside ReadXml, yet must surface as the same
// exception type.
INSTANTIATE_TEST_SUITE_P(
    Xml, XmlRefusedRead,
    ::testing::Values(
        TReadCase{"Empty", ""}, TReadCase{"OnlyTheMark", "\xEF\xBB\xBF"}, TReadCase{"NotXml", "hello"},
        TReadCase{"Truncated", "<?xml version=\"1.0\"?><TestProperties><Title>a</Ti"},
        TReadCase{"TwoRoots", "<TestProperties/><TestProperties/>"},
        TReadCase{"AnotherRoot", "<OtherType><Title>a</Title></OtherType>"},
        TReadCase{"RootInANamespace", "<TestProperties xmlns=\"urn:x\"/>"},
        TReadCase{"UndeclaredEntity", "<TestProperties><Title>&nbsp;</Title></TestProperties>"},
        TReadCase{
            "InternalDtd",
            "<!DOCTYPE TestProperties [<!ENTITY a \"aaaaaaaa\">]><TestProperties><Title>&a;</Title></TestProperties>"},
        TReadCase{"ExternalEntity",
                  "<!DOCTYPE TestProperties [<!ENTITY e SYSTEM "
                  "\"file:///etc/passwd\">]><TestProperties><Title>&e;</Title></TestProperties>"},
        TReadCase{"InvalidUtf8", "<TestProperties><Title>\xC3\x28</Title></TestProperties>"},
        TReadCase{"Utf16WithItsMark", std::string("\xFF\xFE<\0T\0/\0>\0", 10)},
        TReadCase{"CountNotANumber", "<TestProperties><Count>many</Count></TestProperties>"}),
    [](const ::testing::TestParamInfo<TReadCase>& i) { return std::string(i.param.name); });

// The bytes C3 A9 are one character, U+00E9, in UTF-8 but would be two in the declared ISO-8859-1.
// Getting one back shows that the content is decoded as UTF-8 whatever the declaration says.
TEST(Xml, TheDeclaredEncodingIsNotConsulted) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><TestProperties><Title>\xC3\xA9</Title></TestProperties>";
  auto stream = StreamOf(std::vector<uint8_t>(doc.begin(), doc.end()));
  auto back = std::dynamic_pointer_cast<TTestProperties>(TQelEditorCore::StreamToObject(*stream, TestPropertiesType()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, u"\u00e9");
}

TEST(Xml, ATypeWithoutFactoryWritesButCannotRead) {
  MemoryStream stream;
  // Writing needs just the type name, whereas reading needs the factory to create the object that
  // ReadXml fills.
  ASSERT_TRUE(TQelEditorCore::ObjectToStream(SampleProperties(), stream, {u"TestProperties", nullptr}));
  stream.SetPosition(0);
  EXPECT_THROW(TQelEditorCore::StreamToObject(stream, {u"TestProperties", nullptr}), System::InvalidOperationException);
  // A name containing a space cannot be an XML element name, and it is rejected at construction,
  // before a stream is involved.
  EXPECT_THROW(XmlSerializer({u"no name", nullptr}), System::ArgumentException);
}

}  // namespace
