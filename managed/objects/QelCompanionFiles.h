// Object companion files: the files the wrapper writes into an editor's temp folder for its movie
// objects. Internal to the library.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "managed/QelEditorCore.h"
#include "platform/xml/XmlSerializer.h"

namespace System::IO {
class Stream;
}
namespace System::Windows::Media::Imaging {
class BitmapSource;
}

namespace QelPlayerCore::objects {

// The editor's temp folder with one '/' at its end. InvalidOperationException when the editor has
// none: the files would otherwise land wherever the process happens to run.
std::u16string CompanionFolder(TQelEditorCore& editor);

// Creates "<hex id>.<extension>" in the editor's temp folder (a fresh id when the name is taken: an
// existing file is never written over), lets write fill it, and gives its path once it is complete.
// PathTooLongException, before anything is written, when the path does not fit a record member. When
// write or the file fails, the file is removed and the exception goes on to the caller.
std::u16string WriteCompanionFile(TQelEditorCore& editor, std::u16string_view extension,
                                  const std::function<void(System::IO::Stream&)>& write);

// Removes a file this code wrote, where a later step could not use it.
void RemoveCompanionFile(const std::u16string& path);

// The whole source, from position 0 to its end.
void CopyWholeStream(System::IO::Stream& source, System::IO::Stream& destination);
// A new file holding the stream, the image as BMP, the custom properties as XML.
std::u16string WriteStreamFile(TQelEditorCore& editor, std::u16string_view extension, System::IO::Stream& source);
std::u16string WriteBmpFile(TQelEditorCore& editor,
                            const std::shared_ptr<const System::Windows::Media::Imaging::BitmapSource>& image);
// Serializes into memory first: a serializer error writes no file and gives an empty path (logged).
std::u16string WriteCustomPropertiesFile(TQelEditorCore& editor,
                                         const std::shared_ptr<System::Xml::Serialization::IXmlSerializable>& o);

// A file opened for reading that others may read too; null when the path is empty or names no file.
std::shared_ptr<System::IO::Stream> OpenForReading(const std::u16string& path);

}  // namespace QelPlayerCore::objects
