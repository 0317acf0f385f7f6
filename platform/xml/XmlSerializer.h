// System.Xml as the wrapper uses it: the serializer that turns a caller's custom-properties object into
// an XML document and back.
//
// .NET's serializer finds an object's members by reflection; here the object does that part itself: it
// implements IXmlSerializable (its type name, writing its content, reading it back), and the "type" a
// serializer is made for is a descriptor, its name and a factory for empty objects of it. The document
// is UTF-8 with an XML declaration, and its root element is named after the type; a null object is
// written as .NET writes one (xsi:nil) and reads back as null.
//
// Errors, as .NET's serializer raises them: an object of another type, an invalid name or text, an
// object whose own writing or reading throws: InvalidOperationException ("There was an error generating
// the XML document." / "There is an error in XML document.", with the cause appended); a document that
// is not well-formed XML, holds a DTD, or whose root is not the type's: InvalidOperationException.
// Errors of the stream itself (a closed stream, a full disk) reach the caller as the stream raised them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dotnet/DotNetExceptions.h"

namespace System::IO {
class Stream;
}

namespace System::Xml {

namespace Serialization {
class XmlSerializer;
}

namespace detail {
struct TWriterState;
struct TDocument;
}  // namespace detail

// Forward-only writer of one element's content. Names are XML names without a prefix; text may hold any
// XML character (a NUL, most control characters, an unpaired surrogate: ArgumentException, as .NET's
// writer). Attributes go before the element's content and each name only once.
class QEL_EXPORT XmlWriter {
 public:
  XmlWriter(const XmlWriter&) = delete;
  XmlWriter& operator=(const XmlWriter&) = delete;

  void WriteStartElement(std::u16string_view localName);
  // Closes the innermost element this object's content opened; InvalidOperationException when none is open.
  void WriteEndElement();
  void WriteAttributeString(std::u16string_view localName, std::u16string_view value);
  void WriteString(std::u16string_view text);
  // <localName>value</localName>
  void WriteElementString(std::u16string_view localName, std::u16string_view value);

 private:
  friend class Serialization::XmlSerializer;
  explicit XmlWriter(detail::TWriterState& state) : state_(state) {}
  detail::TWriterState& state_;
};

// A read-only element of a parsed document; it keeps the document alive.
class QEL_EXPORT XmlElement {
 public:
  XmlElement(const XmlElement&);
  XmlElement& operator=(const XmlElement&);
  ~XmlElement();

  std::u16string Name() const;
  // Empty when the element has no attribute of that name.
  std::optional<std::u16string> GetAttribute(std::u16string_view localName) const;
  // The text of the element and everything inside it, character references resolved.
  std::u16string InnerText() const;
  // The child elements in document order, all of them or those of one name.
  std::vector<XmlElement> ChildElements() const;
  std::vector<XmlElement> ChildElements(std::u16string_view localName) const;
  // The first child element of that name.
  std::optional<XmlElement> FirstChild(std::u16string_view localName) const;

 private:
  friend class Serialization::XmlSerializer;
  XmlElement(std::shared_ptr<const detail::TDocument> document, const void* node);
  std::shared_ptr<const detail::TDocument> document_;
  const void* node_;
};

}  // namespace System::Xml

namespace System::Xml::Serialization {

// What a custom-properties object implements.
class QEL_EXPORT IXmlSerializable {
 public:
  virtual ~IXmlSerializable();
  // The name of the object's type; it must equal the descriptor's name of the serializer that writes it.
  virtual std::u16string GetTypeName() const = 0;
  // The content of the root element (the serializer writes the root itself).
  virtual void WriteXml(XmlWriter& writer) const = 0;
  // Called on a fresh object from the descriptor's factory with the document's root element.
  virtual void ReadXml(const XmlElement& root) = 0;
};

// The "type" a serializer is made for: its name (an XML name, the root element's) and a factory of empty
// objects of it (needed only to read).
struct XmlTypeDescriptor {
  std::u16string Name;
  std::function<std::shared_ptr<IXmlSerializable>()> Factory;
};

class QEL_EXPORT XmlSerializer {
 public:
  // ArgumentException for a name that is not an XML name without prefix.
  explicit XmlSerializer(XmlTypeDescriptor type);
  ~XmlSerializer();

  const XmlTypeDescriptor& Type() const { return type_; }

  // The whole document in UTF-8, declaration first, without byte-order mark.
  std::vector<uint8_t> SerializeToUtf8(const IXmlSerializable* o) const;
  // Reads a UTF-8 document (a leading byte-order mark is skipped; the declaration's encoding is not
  // consulted). The result is null for a document of a null object. A type without factory:
  // InvalidOperationException.
  std::shared_ptr<IXmlSerializable> DeserializeUtf8(std::span<const uint8_t> document) const;

  // Writes the document after a UTF-8 byte-order mark at the stream's position, in pieces of bufferSize
  // bytes, and leaves the stream open. The document is made in full before the first byte goes to the
  // stream, so a serializer error writes nothing.
  void Serialize(IO::Stream& stream, const IXmlSerializable* o, size_t bufferSize = 1024) const;
  // Reads the stream from its position to its end and deserializes that.
  std::shared_ptr<IXmlSerializable> Deserialize(IO::Stream& stream) const;

 private:
  XmlTypeDescriptor type_;
};

}  // namespace System::Xml::Serialization
