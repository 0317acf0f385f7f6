// Image objects: the image bag's streams and image, and the image list's image files.
#include <memory>

#include "editing/objects/QelMovieObject.h"
#include "managed/objects/GifImport.h"
#include "managed/objects/QelCompanionFiles.h"
#include "managed/objects/QelObjectText.h"
#include "managed/objects/QelObjectsLists.h"
#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetIO.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/wpf/WpfImaging.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore {

using namespace System::Windows::Media::Imaging;
using objects::ReadPathMember;
using objects::RemoveCompanionFile;
using objects::WritePathMember;

// ---- the bag

void TImagePropertiesCore::CloseImagesAndStreams() {
  // Closing comes before the pointer is dropped, so the stream is shut even if someone else still
  // shares it. Every pointer ends null, which makes a second call harmless.
  if (pSourceImageStream) pSourceImageStream->Close();
  pSourceImageStream.reset();
  if (pContextDependantStream) pContextDependantStream->Close();
  pContextDependantStream.reset();
  pFinalImage.reset();
}

bool TImagePropertiesCore::CreateFinalImageFromGifStream(const std::shared_ptr<System::IO::Stream>& source,
                                                         int32_t width, int32_t height, double opacity,
                                                         double rotationDegrees, bool flipHorizontally,
                                                         bool flipVertically,
                                                         std::shared_ptr<System::IO::Stream>& output,
                                                         uint32_t& frameCount, TProgressEvent progress) {
  // The qualifier selects the free function; the bare name would find this member first and call
  // itself without end. No state of a bag is used.
  return objects::CreateFinalImageFromGifStream(source, width, height, opacity, rotationDegrees, flipHorizontally,
                                                flipVertically, output, frameCount, std::move(progress));
}

std::shared_ptr<BitmapSource> TImagePropertiesCore::ConvertBitmapToCorrectFormat(
    const std::shared_ptr<const BitmapSource>& bitmap) {
  return objects::ConvertBitmapToCorrectFormat(bitmap);
}

// ---- the list's image files

namespace {

// Read completely while it is made, so the file is not held afterwards.
std::shared_ptr<BitmapSource> LoadBitmap(const std::u16string& path) {
  // Properties of a BitmapImage count only when set between BeginInit and EndInit, and EndInit
  // does the loading. IgnoreImageCache matters when a path is loaded again after its file was
  // rewritten: WPF would otherwise hand back the pixels it cached for that path.
  auto image = std::make_shared<BitmapImage>();
  image->BeginInit();
  image->SetUriSource(path);
  image->SetCacheOption(BitmapCacheOption::OnLoad);
  image->SetCreateOptions(BitmapCreateOptions::PreservePixelFormat | BitmapCreateOptions::IgnoreImageCache);
  image->EndInit();
  return image;
}

}  // namespace

// Writes up to three files in a fixed order: source, final image, animated stream. Each needs both
// its bit in types and an argument that is not null; otherwise the record keeps the name it has.
// With nothing to write the call still succeeds, and refreshes the cache if asked. False means
// that the record was not there at the start or was gone after a write.
bool TImageObjectsListCore::SaveImages(uint32_t id, const std::shared_ptr<System::IO::Stream>& source,
                                       const std::shared_ptr<const BitmapSource>& finalImage,
                                       const std::shared_ptr<System::IO::Stream>& animated, bool refreshCache,
                                       uint32_t types) {
  VeyLog::InfoV(u"Enter {0}, types {1}", id, types);
  if (Find(id) == nullptr) {
    VeyLog::InfoV(u"Exit, no image {0}", id);
    return false;
  }
  // Each member is set once its file is complete; the record is looked up again after every write.
  auto store = [&](const std::u16string& path, auto member) {
    // The file already exists when store is called, because the write is evaluated as its
    // argument. If the record has gone meanwhile, nothing would refer to the new file, so it is
    // removed. A write that throws never gets here and leaves the member untouched.
    TQelMovieObject* o = Find(id);
    if (o == nullptr) {
      RemoveCompanionFile(path);
      return false;
    }
    WritePathMember(member(*o), path, u"file name");
    return true;
  };
  bool alive = true;
  // Once alive is false the later files are not written at all.
  if (alive && (types & SaveLoadImageSourceType) != 0 && source)
    alive = store(objects::WriteStreamFile(*pQelEditorCore, u"bin", *source),
                  [](TQelMovieObject& o) { return o.Image.wcSourceFileName; });
  if (alive && (types & SaveLoadImageFinalType) != 0 && finalImage)
    alive = store(objects::WriteBmpFile(*pQelEditorCore, finalImage),
                  [](TQelMovieObject& o) { return o.Image.wcFinalFileName; });
  if (alive && (types & SaveLoadImageContextStreamType) != 0 && animated)
    alive = store(objects::WriteStreamFile(*pQelEditorCore, u"bin", *animated),
                  [](TQelMovieObject& o) { return o.wcContextDependantFileName; });
  if (!alive) {
    VeyLog::InfoV(u"Exit, the image {0} went away", id);
    return false;
  }
  // The refresh waits until every selected name is set, so the cache is not rebuilt from a
  // half-updated record.
  if (refreshCache) pQelEditorCore->RefreshObjectInCache(id);
  VeyLog::InfoV(u"Exit");
  return true;
}

// Passes no animated stream, so that file name stays as it is even when types includes its bit.
bool TImageObjectsListCore::SaveImages(uint32_t id, const std::shared_ptr<System::IO::Stream>& source,
                                       const std::shared_ptr<const BitmapSource>& finalImage, uint32_t types) {
  return SaveImages(id, source, finalImage, nullptr, true, types);
}
bool TImageObjectsListCore::SaveImages(uint32_t id, const std::shared_ptr<System::IO::Stream>& source,
                                       const std::shared_ptr<const BitmapSource>& finalImage,
                                       const std::shared_ptr<System::IO::Stream>& animated, bool refreshCache) {
  return SaveImages(id, source, finalImage, animated, refreshCache, SaveLoadImageAllType);
}
bool TImageObjectsListCore::SaveImages(uint32_t id, const std::shared_ptr<System::IO::Stream>& source,
                                       const std::shared_ptr<const BitmapSource>& finalImage) {
  return SaveImages(id, source, finalImage, SaveLoadImageAllType);
}
// Saves what the bag holds at this moment. After CloseImagesAndStreams its pointers are null, so
// no file would be written.
bool TImageObjectsListCore::SaveImages(TImagePropertiesCore& bag, uint32_t types) {
  return SaveImages(bag.ObjectId(), bag.pSourceImageStream, bag.pFinalImage, bag.pContextDependantStream, true, types);
}
bool TImageObjectsListCore::SaveImages(TImagePropertiesCore& bag) { return SaveImages(bag, SaveLoadImageAllType); }
bool TImageObjectsListCore::SaveSourceImage(TImagePropertiesCore& bag) {
  return SaveImages(bag, SaveLoadImageSourceType);
}
bool TImageObjectsListCore::SaveFinalImage(TImagePropertiesCore& bag) {
  return SaveImages(bag, SaveLoadImageFinalType);
}

// Fills the bag from the files the record names. Only the source and final bits are acted on; the
// animated stream in the bag is not touched. A file that is absent leaves the matching bag member
// as it was.
bool TImageObjectsListCore::LoadImages(TImagePropertiesCore& bag, uint32_t types) {
  VeyLog::InfoV(u"Enter {0}, types {1}", bag.ObjectId(), types);
  const TQelMovieObject* o = Find(bag.ObjectId());
  if (o != nullptr) {
    TQelEditorImagePropertiesCore view(o);
    if ((types & SaveLoadImageSourceType) != 0) {
      // The source is kept as an open stream until the bag is closed, unlike the final image,
      // which LoadBitmap reads completely.
      if (auto source = objects::OpenForReading(view.SourceFileName())) bag.pSourceImageStream = std::move(source);
    }
    if ((types & SaveLoadImageFinalType) != 0) {
      const std::u16string path = view.FinalFileName();
      // The path is tested first because loading a BitmapImage from a missing file throws.
      if (!path.empty() && System::IO::File::Exists(path)) bag.pFinalImage = LoadBitmap(path);
    }
  }
  VeyLog::InfoV(u"Exit");
  return false;
}
bool TImageObjectsListCore::LoadImages(TImagePropertiesCore& bag) { return LoadImages(bag, SaveLoadImageAllType); }
bool TImageObjectsListCore::LoadSourceImage(TImagePropertiesCore& bag) {
  return LoadImages(bag, SaveLoadImageSourceType);
}
bool TImageObjectsListCore::LoadFinalImage(TImagePropertiesCore& bag) {
  return LoadImages(bag, SaveLoadImageFinalType);
}

// Stores the animated stream and its frame count together. The final image is passed as null, so
// its file name is left alone, and a null source does the same for the source file.
bool TImageObjectsListCore::SaveGifImages(uint32_t id, const std::shared_ptr<System::IO::Stream>& source,
                                          const std::shared_ptr<System::IO::Stream>& animated, uint32_t frameCount) {
  VeyLog::InfoV(u"Enter {0}, {1} frames", id, frameCount);
  if (Find(id) == nullptr) {
    VeyLog::InfoV(u"Exit, no image {0}", id);
    return false;
  }
  // The refresh is held back here and done after the frame count is set; otherwise the cache could
  // pair the new stream with the old count.
  SaveImages(id, source, nullptr, animated, false, SaveLoadImageAllType);
  // Saving may have found the record gone, so it is looked up afresh before the count is written.
  TQelMovieObject* o = Find(id);
  if (o == nullptr) return false;
  o->Image.ui32FramesNumber = frameCount;
  pQelEditorCore->RefreshObjectInCache(id);
  VeyLog::InfoV(u"Exit");
  return true;
}

// Renders the animated stream again from the stored source file, for a new size, angle, opacity or
// mirroring. The order matters: the source stays open during the import, the new stream is closed
// only after it is saved, and the bag is closed last.
bool TImageObjectsListCore::UpdateFinalImageFromGifStream(uint32_t id, uint32_t width, uint32_t height, double opacity,
                                                          double rotationDegrees, bool flipHorizontally,
                                                          bool flipVertically, TProgressEvent progress) {
  VeyLog::InfoV(u"Enter {0}, {1} x {2}", id, width, height);
  std::shared_ptr<TImagePropertiesCore> bag = GetById(id);
  if (!bag) {
    VeyLog::InfoV(u"Exit, no image {0}", id);
    return false;
  }
  bag->LoadImages(SaveLoadImageSourceType);
  // The stream itself, not a return value, decides whether there is anything to import.
  if (!bag->pSourceImageStream) {
    VeyLog::Error(u"The image {0} has no source file", id);
    bag->CloseImagesAndStreams();
    return false;
  }
  std::shared_ptr<System::IO::Stream> animated;
  uint32_t frames = 0;
  // A width or height above 2^31 - 1 turns negative in the cast, as 3000000000 becomes
  // -1294967296, and the import then refuses it with an ArgumentException.
  bool r = TImagePropertiesCore::CreateFinalImageFromGifStream(bag->pSourceImageStream, int32_t(width), int32_t(height),
                                                               opacity, rotationDegrees, flipHorizontally,
                                                               flipVertically, animated, frames, std::move(progress));
  // A stopped import or one without frames would put a cut stream in place of a good one.
  if (!r || !animated) {
    VeyLog::Error(u"The import of image {0} is not complete; the object stays as it was", id);
    r = false;
  } else {
    // The null source keeps the original GIF on the record, so the next update starts again from
    // it and not from an already transformed result.
    r = SaveGifImages(id, nullptr, animated, frames);
  }
  if (animated) animated->Close();
  bag->CloseImagesAndStreams();
  VeyLog::InfoV(u"Exit {0}", r);
  return r;
}

}  // namespace QelPlayerCore
