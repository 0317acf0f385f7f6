/*
 * Writes files for movie objects into the editor's temp folder and gives back their paths. The
 * writers all end in WriteCompanionFile, which draws the name, creates the file, runs the caller's
 * callback on it and cleans up after a failure. Content that can fail on its own, the encoded
 * image and the serialized properties, is built in memory first and only then handed on. No list
 * of written files is kept here, so a returned path is the only handle on its file.
 */
#include "managed/objects/QelCompanionFiles.h"

#include <memory>
#include <vector>

#include "managed/QelCoreText.h"
#include "managed/QelUndoRedoManager.h"
#include "managed/objects/QelObjectText.h"
#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetIO.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/win32/Win32Api.h"
#include "platform/wpf/WpfImaging.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore::objects {

namespace {

// A taken name is only a collision of two random ids; a few more draws settle it.
constexpr int kNameAttempts = 16;

}  // namespace

std::u16string CompanionFolder(TQelEditorCore& editor) {
  std::u16string folder = editor.GetTempFolder();
  if (folder.empty()) {
    VeyLog::Error(u"The editor has no temp folder for the object's files");
    throw System::InvalidOperationException(u"The editor has no temp folder for the object's files.");
  }
  if (folder.back() != u'/') folder += u'/';
  return folder;
}

std::u16string WriteCompanionFile(TQelEditorCore& editor, std::u16string_view extension,
                                  const std::function<void(System::IO::Stream&)>& write) {
  using namespace System::IO;
  const std::u16string folder = CompanionFolder(editor);
  for (int attempt = 1;; ++attempt) {
    const std::u16string path =
        folder + UpperHex(TQelUndoRedoManager::GenerateUniqueId()) + u"." + std::u16string(extension);
    // The limit includes the terminating NUL: 2559 units pass, 2560 throw. Checking here means a
    // path that is returned also fits WritePathMember later.
    if (path.size() >= kPathUnits) {
      VeyLog::Error(u"The path {0} does not fit an object's file name", path);
      throw PathTooLongException(u"The path of the object's file does not fit 2559 characters: " + path);
    }
    std::unique_ptr<FileStream> file;
    try {
      // CreateNew tests for the name and takes it in one step, so two writers that draw the same
      // id cannot share a file.
      file = std::make_unique<FileStream>(path, FileMode::CreateNew, FileAccess::Write, FileShare::None);
    } catch (const IOException&) {
      // Only a taken name earns another draw; a missing folder or denied access would fail again
      // and is rethrown at once. The 16th failure is rethrown too.
      if (attempt < kNameAttempts && File::Exists(path)) continue;
      throw;
    }
    try {
      write(*file);
      // Closing belongs inside the try, so that an error reported only at close also removes the
      // file.
      file->Close();
    } catch (...) {
      // The file was opened with FileShare::None, so Windows would refuse the deletion while it is
      // open. A second error from Close is swallowed to let the first one reach the caller.
      try {
        file->Close();
      } catch (...) {
      }
      RemoveCompanionFile(path);
      VeyLog::Error(u"Writing {0} failed; the file is removed", path);
      throw;
    }
    return path;
  }
}

void RemoveCompanionFile(const std::u16string& path) {
  if (!path.empty()) DeleteFileW(reinterpret_cast<LPCWSTR>(path.c_str()));
}

void CopyWholeStream(System::IO::Stream& source, System::IO::Stream& destination) {
  // A stream that was just filled stands at its end, and copying from there would give an empty
  // file. The source must therefore be seekable.
  source.SetPosition(0);
  source.CopyTo(destination);
}

std::u16string WriteStreamFile(TQelEditorCore& editor, std::u16string_view extension, System::IO::Stream& source) {
  return WriteCompanionFile(editor, extension, [&](System::IO::Stream& file) { CopyWholeStream(source, file); });
}

std::u16string WriteBmpFile(TQelEditorCore& editor,
                            const std::shared_ptr<const System::Windows::Media::Imaging::BitmapSource>& image) {
  using namespace System::Windows::Media::Imaging;
  // Encoded before the file exists, so that an image the encoder refuses leaves no file behind.
  BmpBitmapEncoder encoder;
  encoder.Frames().push_back(BitmapFrame::Create(image));
  std::vector<uint8_t> bmp;
  encoder.Save(bmp);
  return WriteCompanionFile(editor, u"bmp", [&](System::IO::Stream& file) { file.Write(bmp.data(), bmp.size()); });
}

std::u16string WriteCustomPropertiesFile(TQelEditorCore& editor,
                                         const std::shared_ptr<System::Xml::Serialization::IXmlSerializable>& o) {
  System::IO::MemoryStream xml;
  std::u16string typeName;
  try {
    typeName = o->GetTypeName();
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  }
  // A type name that could not be read stays empty and ends here, before the serializer is called.
  if (typeName.empty() || !TQelEditorCore::ObjectToStream(o, xml, {typeName, nullptr})) {
    VeyLog::Error(u"ObjectToStream error");
    return u"";
  }
  return WriteStreamFile(editor, u"obj", xml);
}

std::shared_ptr<System::IO::Stream> OpenForReading(const std::u16string& path) {
  using namespace System::IO;
  if (path.empty() || !File::Exists(path)) return nullptr;
  return std::make_shared<FileStream>(path, FileMode::Open, FileAccess::Read, FileShare::Read);
}

}  // namespace QelPlayerCore::objects
