// The movie-object types the editor's declarations name (defined in QelObjectProperties.h and
// QelObjectsLists.h).
#pragma once
#include <memory>

class TQelMovieObject;

namespace System::IO {
class Stream;
}
namespace System::Xml::Serialization {
class IXmlSerializable;
struct XmlTypeDescriptor;
}  // namespace System::Xml::Serialization

namespace QelPlayerCore {
class TQelEditorImagePropertiesCore;
class TQelEditorAudioTrackPropertiesCore;
class TQelEditorMarkerPropertiesCore;
class TImagePropertiesCore;
class TMarkerPropertiesCore;
class TAudioTrackPropertiesCore;
class TImageObjectsListCore;
class TMarkerObjectsListCore;
class TAudioTrackObjectsListCore;
}  // namespace QelPlayerCore
