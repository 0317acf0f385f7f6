// Movie objects as the wrapper shows them: views over a record of their own, and property bags.
//
// A view owns one TQelMovieObject record (fresh, or a copy of an engine record) and reads and writes it
// in place; it is what the editor's inserts hand to the engine. After Dispose every member throws
// ObjectDisposedException.
//
// A bag is detached (its values are its own fields) or attached to an object list by an object id (every
// property then reads or writes the engine's record through the list, at once, with no cache). An
// attached bag keeps its list, and so its editor, alive; once the object is gone or the editor is closed
// its getters give 0, false or null and its setters do nothing.
//
// Text members hold at most 2,559 units. A longer text (2,560 or more, up to its first NUL) throws
// ArgumentException and leaves the member as it was; a null text sets "".
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "managed/QelEditorCore.h"
#include "platform/dotnet/DotNetExceptions.h"
#include "platform/wpf/WpfImaging.h"
#include "platform/xml/XmlSerializer.h"

class TQelMovieObject;

namespace System::IO {
class Stream;
}

namespace QelPlayerCore {

class TImageObjectsListCore;
class TMarkerObjectsListCore;
class TAudioTrackObjectsListCore;
class TImagePropertiesCore;
class TMarkerPropertiesCore;
class TAudioTrackPropertiesCore;

using TCustomProperties = std::shared_ptr<System::Xml::Serialization::IXmlSerializable>;

// ---- views

class QEL_EXPORT TQelEditorObjectPropertiesCore {
 public:
  // A default record (all zero, visible) of no type.
  TQelEditorObjectPropertiesCore();
  virtual ~TQelEditorObjectPropertiesCore();
  TQelEditorObjectPropertiesCore(const TQelEditorObjectPropertiesCore&) = delete;
  TQelEditorObjectPropertiesCore& operator=(const TQelEditorObjectPropertiesCore&) = delete;

  // Frees the record; later calls throw ObjectDisposedException. Twice does nothing.
  void Dispose();
  bool IsDisposed() const { return pObject == nullptr; }

  uint32_t ObjectId() const;
  TQelMovieObject* Object() const;
  std::u16string CustomPropertiesFileName() const;
  void CustomPropertiesFileName(std::u16string_view value);
  void CustomPropertiesFileName(const char16_t* value);
  int64_t UserData() const;
  void UserData(int64_t value);

 protected:
  TQelMovieObject& Record() const;
  void CopyFrom(const TQelMovieObject* pSource);
  virtual const char16_t* ClassName() const { return u"TQelEditorObjectPropertiesCore"; }

 private:
  TQelMovieObject* pObject = nullptr;
};

class QEL_EXPORT TQelEditorMultiFramesObjectPropertiesCore : public TQelEditorObjectPropertiesCore {
 public:
  uint32_t FirstFrame() const;
  void FirstFrame(uint32_t value);
  uint32_t LengthInFrames() const;
  void LengthInFrames(uint32_t value);
  // The audio track's fade-out; the image view answers with the image's own (a different member).
  virtual uint32_t FadeOutFrames() const;
  virtual void FadeOutFrames(uint32_t value);
  bool LoopAudio() const;
  void LoopAudio(bool value);

 protected:
  const char16_t* ClassName() const override { return u"TQelEditorMultiFramesObjectPropertiesCore"; }
};

class QEL_EXPORT TQelEditorVisibleObjectPropertiesCore : public TQelEditorMultiFramesObjectPropertiesCore {
 public:
  int32_t Left() const;
  void Left(int32_t value);
  int32_t Top() const;
  void Top(int32_t value);
  uint32_t Depth() const;
  void Depth(uint32_t value);
  bool Visible() const;
  void Visible(bool value);

 protected:
  const char16_t* ClassName() const override { return u"TQelEditorVisibleObjectPropertiesCore"; }
};

class QEL_EXPORT TQelEditorImagePropertiesCore : public TQelEditorVisibleObjectPropertiesCore {
 public:
  TQelEditorImagePropertiesCore();
  // A copy of the record (ArgumentNullException for null).
  explicit TQelEditorImagePropertiesCore(const TQelMovieObject* pSource);

  std::u16string SourceFileName() const;
  void SourceFileName(std::u16string_view value);
  void SourceFileName(const char16_t* value);
  std::u16string FinalFileName() const;
  void FinalFileName(std::u16string_view value);
  void FinalFileName(const char16_t* value);
  std::u16string ContextDependantFileName() const;
  void ContextDependantFileName(std::u16string_view value);
  void ContextDependantFileName(const char16_t* value);
  uint32_t FramesNumber() const;
  void FramesNumber(uint32_t value);
  uint32_t FadeInFrames() const;
  void FadeInFrames(uint32_t value);
  uint32_t FadeOutFrames() const override;
  void FadeOutFrames(uint32_t value) override;

  // A bag attached to the list with this record's id (no streams, no image).
  std::shared_ptr<TImagePropertiesCore> CreateImagePropertiesCore(
      const std::shared_ptr<TImageObjectsListCore>& list) const;

 protected:
  const char16_t* ClassName() const override { return u"TQelEditorImagePropertiesCore"; }
};

class QEL_EXPORT TQelEditorAudioTrackPropertiesCore : public TQelEditorMultiFramesObjectPropertiesCore {
 public:
  TQelEditorAudioTrackPropertiesCore();
  explicit TQelEditorAudioTrackPropertiesCore(const TQelMovieObject* pSource);

  std::u16string FinalFileName() const;
  void FinalFileName(std::u16string_view value);
  void FinalFileName(const char16_t* value);

  std::shared_ptr<TAudioTrackPropertiesCore> CreateAudioTrackPropertiesCore(
      const std::shared_ptr<TAudioTrackObjectsListCore>& list) const;

 protected:
  const char16_t* ClassName() const override { return u"TQelEditorAudioTrackPropertiesCore"; }
};

class QEL_EXPORT TQelEditorMarkerPropertiesCore : public TQelEditorMultiFramesObjectPropertiesCore {
 public:
  TQelEditorMarkerPropertiesCore();
  explicit TQelEditorMarkerPropertiesCore(const TQelMovieObject* pSource);

  std::shared_ptr<TMarkerPropertiesCore> CreateMarkerPropertiesCore(
      const std::shared_ptr<TMarkerObjectsListCore>& list) const;

 protected:
  const char16_t* ClassName() const override { return u"TQelEditorMarkerPropertiesCore"; }
};

// ---- bags

class QEL_EXPORT TMovieObjectPropertiesCore {
 public:
  TMovieObjectPropertiesCore();
  virtual ~TMovieObjectPropertiesCore();
  TMovieObjectPropertiesCore(const TMovieObjectPropertiesCore&) = delete;
  TMovieObjectPropertiesCore& operator=(const TMovieObjectPropertiesCore&) = delete;
  // Only logs.
  void Dispose();

  virtual int64_t UserData() const { return i64UserData; }
  virtual void UserData(int64_t value) { i64UserData = value; }

  // The caller's object, saved as the object's custom-properties file.
  TCustomProperties pCustomProperties;

 protected:
  int64_t i64UserData = 0;
};

class QEL_EXPORT TImagePropertiesCore : public TMovieObjectPropertiesCore {
 public:
  TImagePropertiesCore();
  TImagePropertiesCore(std::shared_ptr<TImageObjectsListCore> list, uint32_t objectId);
  // Closes the streams and the image.
  ~TImagePropertiesCore() override;

  int32_t Left() const;
  void Left(int32_t value);
  int32_t Top() const;
  void Top(int32_t value);
  uint32_t StartFrame() const;
  void StartFrame(uint32_t value);
  uint32_t LengthInFrames() const;
  void LengthInFrames(uint32_t value);
  uint32_t ObjectId() const { return ui32ObjectId; }
  uint32_t Depth() const;
  void Depth(uint32_t value);
  bool Visible() const;
  void Visible(bool value);
  uint32_t FramesNumber() const;
  void FramesNumber(uint32_t value);
  uint32_t FadeInFrames() const;
  void FadeInFrames(uint32_t value);
  uint32_t FadeOutFrames() const;
  void FadeOutFrames(uint32_t value);
  int64_t UserData() const override;
  void UserData(int64_t value) override;

  const std::shared_ptr<TImageObjectsListCore>& List() const { return pImageObjectsListCore; }
  // Attached: the list's RemoveById; detached: false.
  bool Remove();
  // A detached copy of the values (not the user data, custom properties, streams or image).
  std::shared_ptr<TImagePropertiesCore> Clone() const;
  std::u16string ToString() const;

  // Attached: the list's image-file members with the given types; detached: false. Loads give false in
  // every case.
  bool LoadImages();
  bool LoadImages(uint32_t types);
  bool LoadSourceImage();
  bool LoadFinalImage();
  bool SaveImages();
  bool SaveImages(uint32_t types);
  bool SaveSourceImage();
  bool SaveFinalImage();
  bool LoadCustomProperties(const System::Xml::Serialization::XmlTypeDescriptor& type);
  bool SaveCustomProperties();

  // The GIF import over the bag's source stream, into its animated stream and frame count.
  bool CreateFinalImageFromGifStream(int32_t width, int32_t height, double opacity, double rotationDegrees,
                                     bool flipHorizontally, bool flipVertically, TProgressEvent progress);
  // Disposes and clears the two streams and the image.
  void CloseImagesAndStreams();

  static bool CreateFinalImageFromGifStream(const std::shared_ptr<System::IO::Stream>& source, int32_t width,
                                            int32_t height, double opacity, double rotationDegrees,
                                            bool flipHorizontally, bool flipVertically,
                                            std::shared_ptr<System::IO::Stream>& output, uint32_t& frameCount,
                                            TProgressEvent progress);
  // The bitmap in Bgra32.
  static std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> ConvertBitmapToCorrectFormat(
      const std::shared_ptr<const System::Windows::Media::Imaging::BitmapSource>& bitmap);

  std::shared_ptr<System::IO::Stream> pSourceImageStream;
  std::shared_ptr<System::IO::Stream> pContextDependantStream;
  std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> pFinalImage;

 private:
  std::shared_ptr<TImageObjectsListCore> pImageObjectsListCore;
  int32_t i32Left = 0, i32Top = 0;
  uint32_t ui32StartFrame = 0, ui32LengthInFrames = 0, ui32ObjectId = 0, ui32Depth = 0;
  bool bVisible = true;
  uint32_t ui32FramesNumber = 0, ui32FadeInFrames = 0, ui32FadeOutFrames = 0;
};

class QEL_EXPORT TMarkerPropertiesCore : public TMovieObjectPropertiesCore {
 public:
  TMarkerPropertiesCore();
  TMarkerPropertiesCore(std::shared_ptr<TMarkerObjectsListCore> list, uint32_t objectId);
  ~TMarkerPropertiesCore() override;

  uint32_t Frame() const;
  void Frame(uint32_t value);
  uint32_t ObjectId() const { return ui32ObjectId; }
  int64_t UserData() const override;
  void UserData(int64_t value) override;

  const std::shared_ptr<TMarkerObjectsListCore>& List() const { return pMarkerObjectsListCore; }
  bool Remove();
  std::shared_ptr<TMarkerPropertiesCore> Clone() const;
  std::u16string ToString() const;

 private:
  std::shared_ptr<TMarkerObjectsListCore> pMarkerObjectsListCore;
  uint32_t ui32Frame = 0, ui32ObjectId = 0;
};

class QEL_EXPORT TAudioTrackPropertiesCore : public TMovieObjectPropertiesCore {
 public:
  TAudioTrackPropertiesCore();
  TAudioTrackPropertiesCore(std::shared_ptr<TAudioTrackObjectsListCore> list, uint32_t objectId);
  ~TAudioTrackPropertiesCore() override;

  uint32_t StartFrame() const;
  void StartFrame(uint32_t value);
  uint32_t LengthInFrames() const;
  void LengthInFrames(uint32_t value);
  uint32_t ObjectId() const { return ui32ObjectId; }
  uint32_t FadeOutFrames() const;
  void FadeOutFrames(uint32_t value);
  bool LoopAudio() const;
  void LoopAudio(bool value);
  int64_t UserData() const override;
  void UserData(int64_t value) override;

  const std::shared_ptr<TAudioTrackObjectsListCore>& List() const { return pAudioTrackObjectsListCore; }
  bool Remove();
  std::shared_ptr<TAudioTrackPropertiesCore> Clone() const;
  std::u16string ToString() const;
  // Attached: the list's OpenWAV and SaveWAV with this bag (false in every case); detached: false.
  bool OpenWAV();
  bool SaveWAV();

  std::shared_ptr<System::IO::Stream> pWAVStream;

 private:
  std::shared_ptr<TAudioTrackObjectsListCore> pAudioTrackObjectsListCore;
  uint32_t ui32StartFrame = 0, ui32LengthInFrames = 0, ui32ObjectId = 0, ui32FadeOutFrames = 0;
  bool bLoopAudio = false;
};

}  // namespace QelPlayerCore
