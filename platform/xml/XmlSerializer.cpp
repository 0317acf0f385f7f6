/*
 * Turns an object that can write and read its own content into a UTF-8 XML document and back, on
 * top of libxml2. On the way out, the serializer opens the root element and hands the object a
 * writer; both work on one TWriterState, which knows whether attributes are still allowed and how
 * many elements the content has open. On the way in, the bytes are parsed into a TDocument, the
 * root is checked against the descriptor, and a fresh object from the factory reads itself from an
 * XmlElement that shares ownership of the tree. The stream methods only move bytes and leave the
 * XML work to the two UTF-8 methods. Failures of the object's own code come out as
 * InvalidOperationException with the cause appended.
 */
#include "platform/xml/XmlSerializer.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "platform/dotnet/DotNetStreams.h"
#include "platform/win32/Win32Api.h"

namespace System::Xml {

namespace {

constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// The once_flag makes concurrent first uses wait for a single xmlInitParser call; later calls pass
// straight through.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// The result points into s, so it is valid only while that string lives and stays unchanged.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// A null pointer, which libxml2 uses for an absent value, becomes an empty string, so callers can
// convert first and test afterwards.
std::u16string FromXml(const xmlChar* s) {
  return s == nullptr ? std::u16string() : Utf8ToUtf16(reinterpret_cast<const char*>(s));
}

// The UTF-8 form of text made only of XML characters.
std::string CheckedText(std::u16string_view text, const char16_t* what) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0 admits;
    // 0xFFFE and 0xFFFF are excluded as well.
    const bool bad = (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF;
    if (bad) throw ArgumentException(std::u16string(what) + u" holds a character that XML cannot carry.");
    // A high surrogate must be followed at once by a low one; the pair is then skipped as a unit.
    // For D83D DE00 the index moves past both, so the low half never reaches the lone-surrogate
    // test below.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      throw ArgumentException(std::u16string(what) + u" holds an unpaired surrogate.");
    }
    if (c >= 0xDC00 && c <= 0xDFFF) throw ArgumentException(std::u16string(what) + u" holds an unpaired surrogate.");
  }
  std::string out;
  // The result needs no test here, because the loop has already thrown for any unpaired surrogate.
  Utf16ToUtf8Strict(text, out);
  return out;
}

// A name without prefix; the xmlns attributes belong to the serializer.
std::string CheckedName(std::u16string_view name) {
  if (name.empty()) throw ArgumentException(u"An XML name cannot be empty.");
  std::string out = CheckedText(name, u"The name");
  // xmlValidateNCName returns 0 for a valid name. An NCName has no colon, so "a:b" is refused; the
  // second argument 0 also refuses blanks around the name.
  if (xmlValidateNCName(X(out), 0) != 0)
    throw ArgumentException(u"'" + std::u16string(name) + u"' is not a valid XML name.");
  if (out == "xmlns") throw ArgumentException(u"'xmlns' is reserved.");
  return out;
}

}  // namespace

namespace detail {

// The state of one document being written, shared by the serializer, which opens the root, and the
// XmlWriter it passes to the object. It owns both libxml2 handles, so an exception at any step
// releases them.
struct TWriterState {
  xmlTextWriterPtr w = nullptr;
  xmlBufferPtr buffer = nullptr;
  int depth = 0;                     // elements opened by the object's content
  bool inStartTag = true;            // attributes still allowed
  std::set<std::string> attributes;  // those of the element whose start tag is open

  // The writer goes first, since freeing it flushes pending output into the buffer, which must
  // still exist then.
  ~TWriterState() {
    if (w != nullptr) xmlFreeTextWriter(w);
    if (buffer != nullptr) xmlBufferFree(buffer);
  }
  void Check(int rc) const {
    if (rc < 0) throw InvalidOperationException(u"The XML writer failed.");
  }
  // Opens an element and starts a new attribute set. It leaves depth alone: the caller counts the
  // element if the content has to close it, which is why the root is never counted.
  void StartElement(const std::string& name) {
    Check(xmlTextWriterStartElement(w, X(name)));
    inStartTag = true;
    attributes.clear();
  }
};

struct TDocument {
  xmlDocPtr doc = nullptr;
  ~TDocument() {
    if (doc != nullptr) xmlFreeDoc(doc);
  }
};

}  // namespace detail

// ---- writer

void XmlWriter::WriteStartElement(std::u16string_view localName) {
  // The name is checked before the state is touched, so a refused name leaves the document as it
  // was.
  const std::string name = CheckedName(localName);
  state_.StartElement(name);
  state_.depth++;
}

void XmlWriter::WriteEndElement() {
  // Depth excludes the root, so content that closes one element too many fails here instead of
  // ending the root.
  if (state_.depth == 0) throw InvalidOperationException(u"There is no element to close.");
  state_.Check(xmlTextWriterEndElement(state_.w));
  state_.depth--;
  // The parent now has a child, so its start tag is long complete and takes no more attributes.
  state_.inStartTag = false;
}

void XmlWriter::WriteAttributeString(std::u16string_view localName, std::u16string_view value) {
  const std::string name = CheckedName(localName);
  const std::string text = CheckedText(value, u"The attribute value");
  if (!state_.inStartTag) throw InvalidOperationException(u"An attribute cannot follow the element's content.");
  // The set holds the names used on the open start tag; insert reports false for a second use,
  // before anything is written.
  if (!state_.attributes.insert(name).second)
    throw InvalidOperationException(u"'" + std::u16string(localName) + u"' is a duplicate attribute name.");
  state_.Check(xmlTextWriterWriteAttribute(state_.w, X(name), X(text)));
}

void XmlWriter::WriteString(std::u16string_view text) {
  const std::string t = CheckedText(text, u"The text");
  // Empty text writes nothing but still ends the attribute phase, so the order rule does not
  // depend on the text's value.
  state_.inStartTag = false;
  if (!t.empty()) state_.Check(xmlTextWriterWriteString(state_.w, X(t)));
}

void XmlWriter::WriteElementString(std::u16string_view localName, std::u16string_view value) {
  const std::string name = CheckedName(localName);
  const std::string t = CheckedText(value, u"The text");
  // The element is opened and closed within this call, so depth stays unchanged. Both arguments
  // were checked above, so bad text cannot leave a half-written element behind.
  state_.StartElement(name);
  state_.Check(xmlTextWriterWriteString(state_.w, X(t)));
  state_.Check(xmlTextWriterEndElement(state_.w));
  state_.inStartTag = false;
}

// ---- parsed elements

XmlElement::XmlElement(std::shared_ptr<const detail::TDocument> document, const void* node)
    : document_(std::move(document)), node_(node) {}
// A copy refers to the same node and shares the document; no part of the tree is duplicated.
XmlElement::XmlElement(const XmlElement&) = default;
XmlElement& XmlElement::operator=(const XmlElement&) = default;
XmlElement::~XmlElement() = default;

namespace {
const xmlNode* N(const void* p) { return static_cast<const xmlNode*>(p); }
}  // namespace

std::u16string XmlElement::Name() const { return FromXml(N(node_)->name); }

std::optional<std::u16string> XmlElement::GetAttribute(std::u16string_view localName) const {
  std::string name;
  // A name with no strict UTF-8 form cannot occur in the parsed tree, so it counts as absent.
  if (!Utf16ToUtf8Strict(localName, name)) return std::nullopt;
  // Finds only attributes without a namespace, so xsi:nil is not returned for "nil". The value is
  // a copy that must be released with xmlFree.
  xmlChar* v = xmlGetNoNsProp(N(node_), X(name));
  if (v == nullptr) return std::nullopt;
  std::u16string r = FromXml(v);
  xmlFree(v);
  return r;
}

std::u16string XmlElement::InnerText() const {
  xmlChar* v = xmlNodeGetContent(N(node_));
  std::u16string r = FromXml(v);
  if (v != nullptr) xmlFree(v);
  return r;
}

// Goes through the direct children only and skips text, comments and other nodes. Each result
// holds its own share of the document.
std::vector<XmlElement> XmlElement::ChildElements() const {
  std::vector<XmlElement> r;
  for (const xmlNode* c = N(node_)->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE) r.push_back(XmlElement(document_, c));
  return r;
}

std::vector<XmlElement> XmlElement::ChildElements(std::u16string_view localName) const {
  std::vector<XmlElement> r;
  // The temporary vector lives until the loop ends, so its elements can be moved out.
  for (XmlElement& e : ChildElements())
    if (e.Name() == localName) r.push_back(std::move(e));
  return r;
}

std::optional<XmlElement> XmlElement::FirstChild(std::u16string_view localName) const {
  for (XmlElement& e : ChildElements())
    if (e.Name() == localName) return std::move(e);
  return std::nullopt;
}

}  // namespace System::Xml

namespace System::Xml::Serialization {

IXmlSerializable::~IXmlSerializable() = default;

XmlSerializer::XmlSerializer(XmlTypeDescriptor type) : type_(std::move(type)) {
  // Called only for its exception. It rejects a bad root name at construction, so the later
  // conversion of the name need not be checked.
  CheckedName(type_.Name);
  InitLibrary();
}

XmlSerializer::~XmlSerializer() = default;

std::vector<uint8_t> XmlSerializer::SerializeToUtf8(const IXmlSerializable* o) const {
  static const std::u16string kError = u"There was an error generating the XML document. ";
  detail::TWriterState state;
  try {
    // The type is compared before anything is allocated; a null object has no type to compare and
    // passes.
    if (o != nullptr && o->GetTypeName() != type_.Name)
      throw InvalidOperationException(u"The type " + o->GetTypeName() + u" was not expected.");
    state.buffer = xmlBufferCreate();
    if (state.buffer == nullptr) throw InvalidOperationException(u"Out of memory.");
    state.w = xmlNewTextWriterMemory(state.buffer, 0);
    if (state.w == nullptr) throw InvalidOperationException(u"Out of memory.");
    state.Check(xmlTextWriterSetIndent(state.w, 1));
    state.Check(xmlTextWriterSetIndentString(state.w, reinterpret_cast<const xmlChar*>("  ")));
    state.Check(xmlTextWriterStartDocument(state.w, nullptr, "utf-8", nullptr));
    std::string root;
    Utf16ToUtf8Strict(type_.Name, root);
    state.StartElement(root);
    if (o == nullptr) {
      // These go straight to libxml2, because XmlWriter refuses names with a colon. The root's
      // start tag is still open at this point.
      state.Check(xmlTextWriterWriteAttribute(state.w, X("xmlns:xsi"), X(kXsiNamespace)));
      state.Check(xmlTextWriterWriteAttribute(state.w, X("xsi:nil"), X("true")));
    } else {
      XmlWriter writer(state);
      o->WriteXml(writer);
    }
    // Whatever the content left open is closed, as .NET's end of document does.
    state.Check(xmlTextWriterEndDocument(state.w));
    xmlFreeTextWriter(state.w);  // flushes into the buffer
    // Cleared so that the state's destructor does not free the writer a second time.
    state.w = nullptr;
  } catch (const std::exception& x) {
    throw InvalidOperationException(kError + Utf8ToUtf16(x.what()));
  } catch (...) {
    throw InvalidOperationException(kError + u"Unknown error.");
  }
  // The bytes are copied out here because the buffer is freed with state on return.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(xmlBufferContent(state.buffer));
  return std::vector<uint8_t>(p, p + xmlBufferLength(state.buffer));
}

std::shared_ptr<IXmlSerializable> XmlSerializer::DeserializeUtf8(std::span<const uint8_t> document) const {
  static const std::u16string kError = u"There is an error in XML document";
  if (document.size() >= 3 && document[0] == 0xEF && document[1] == 0xBB && document[2] == 0xBF)
    document = document.subspan(3);
  // libxml2 takes the length as an int, so a larger size would not survive the cast below.
  if (document.size() > size_t(INT_MAX)) throw InvalidOperationException(kError + u": it is too large.");
  if (document.empty()) throw InvalidOperationException(kError + u" (0, 0): Root element is missing.");

  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) throw InvalidOperationException(kError + u": out of memory.");
  auto doc = std::make_shared<detail::TDocument>();
  // No network, no DTD loading, no entity substitution; errors are ours to report, not stderr's.
  doc->doc =
      xmlCtxtReadMemory(ctxt, reinterpret_cast<const char*>(document.data()), int(document.size()), nullptr, "UTF-8",
                        XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::u16string why;
  if (doc->doc == nullptr || !ctxt->wellFormed) {
    // The error belongs to the parser context, so its text is copied into why before the context
    // is freed, and the exception is thrown only afterwards. int2 holds the column.
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    std::string msg = e != nullptr && e->message != nullptr ? e->message : "not well-formed";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    const int line = e != nullptr ? e->line : 0, col = e != nullptr ? e->int2 : 0;
    why = u" (" + Utf8ToUtf16(std::to_string(line) + ", " + std::to_string(col) + "): " + msg) + u".";
  }
  xmlFreeParserCtxt(ctxt);
  if (!why.empty()) throw InvalidOperationException(kError + why);
  // A DOCTYPE leaves a subset node in the tree even though no external DTD is loaded, so its
  // presence is enough to refuse the document.
  if (doc->doc->intSubset != nullptr || doc->doc->extSubset != nullptr)
    throw InvalidOperationException(kError + u": a DTD is not allowed.");
  const xmlNode* root = xmlDocGetRootElement(doc->doc);
  if (root == nullptr) throw InvalidOperationException(kError + u" (0, 0): Root element is missing.");
  const std::u16string rootName = FromXml(root->name);
  // Only a root without a namespace matches; the same name under a default xmlns is refused.
  if (root->ns != nullptr || rootName != type_.Name) {
    const std::u16string ns = root->ns != nullptr ? FromXml(root->ns->href) : u"";
    throw InvalidOperationException(kError + u": <" + rootName + u" xmlns='" + ns + u"'> was not expected.");
  }

  // Looks for nil by namespace URI, so the prefix the document chose does not matter. "true" and
  // "1" mean null, and other values go on to normal reading. This comes before the factory check,
  // so a null document needs no factory.
  for (const xmlAttr* a = root->properties; a != nullptr; a = a->next) {
    if (a->ns == nullptr || a->ns->href == nullptr ||
        std::strcmp(reinterpret_cast<const char*>(a->ns->href), kXsiNamespace) != 0 ||
        std::strcmp(reinterpret_cast<const char*>(a->name), "nil") != 0)
      continue;
    xmlChar* v = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
    const bool nil = v != nullptr && (std::strcmp(reinterpret_cast<const char*>(v), "true") == 0 ||
                                      std::strcmp(reinterpret_cast<const char*>(v), "1") == 0);
    if (v != nullptr) xmlFree(v);
    if (nil) return nullptr;
  }

  if (!type_.Factory) throw InvalidOperationException(kError + u": the type " + type_.Name + u" cannot be made.");
  try {
    std::shared_ptr<IXmlSerializable> o = type_.Factory();
    if (!o) throw InvalidOperationException(u"The factory of " + type_.Name + u" gave no object.");
    // The element shares ownership of doc, so elements the object keeps stay usable after this
    // method returns.
    o->ReadXml(XmlElement(doc, root));
    return o;
  } catch (const std::exception& x) {
    throw InvalidOperationException(kError + u": " + Utf8ToUtf16(x.what()));
  } catch (...) {
    throw InvalidOperationException(kError + u": unknown error.");
  }
}

void XmlSerializer::Serialize(IO::Stream& stream, const IXmlSerializable* o, size_t bufferSize) const {
  std::vector<uint8_t> document = SerializeToUtf8(o);
  document.insert(document.begin(), {0xEF, 0xBB, 0xBF});
  // A step of zero would never advance the loop below. With 1024, a document of 2500 bytes goes
  // out as 1024, 1024 and 452.
  if (bufferSize == 0) bufferSize = 1024;
  for (size_t at = 0; at < document.size(); at += bufferSize)
    stream.Write(document.data() + at, std::min(bufferSize, document.size() - at));
  stream.Flush();
}

std::shared_ptr<IXmlSerializable> XmlSerializer::Deserialize(IO::Stream& stream) const {
  std::vector<uint8_t> document;
  uint8_t buffer[4096];
  // A read may return fewer bytes than asked; only 0 ends the loop. The size is tested after each
  // piece, so an endless stream stops soon after INT_MAX bytes.
  for (size_t n; (n = stream.Read(buffer, sizeof buffer)) != 0;) {
    document.insert(document.end(), buffer, buffer + n);
    if (document.size() > size_t(INT_MAX))
      throw InvalidOperationException(u"There is an error in XML document: it is too large.");
  }
  return DeserializeUtf8(document);
}

}  // namespace System::Xml::Serialization
