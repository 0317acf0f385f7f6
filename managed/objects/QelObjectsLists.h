// The editor's movie objects as three lists, one per object type. A list holds no objects: every call
// asks the engine, looking the object up by id each time, so a list stays usable across edits and state
// restores. A list keeps its editor alive; after the editor's Close it acts as if it held no object.
//
// A list is its own enumerator and GetEnumerator does not reset it: one list is walked once (a range-for
// walks it as .NET's foreach does), then needs Reset.
//
// Files that belong to an object (custom properties as XML, image data, WAV audio) are written into the
// editor's temp folder under fresh names; a member is set only once its file is complete, and a file
// whose writing fails is removed before the error reaches the caller.
#pragma once
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "managed/QelEditorCore.h"
#include "managed/objects/QelObjectProperties.h"

class TQelMovieObject;

namespace System::IO {
class Stream;
}

namespace QelPlayerCore {

// What the three lists share: the editor, the enumerator position, lookups by index and id.
class QEL_EXPORT TObjectsListCoreBase {
 public:
  virtual ~TObjectsListCoreBase();
  TObjectsListCoreBase(const TObjectsListCoreBase&) = delete;
  TObjectsListCoreBase& operator=(const TObjectsListCoreBase&) = delete;

  // The editor's count for the list's type; 0 after the editor's Close.
  int Count() const;
  bool MoveNext();
  void Reset() { i32CurrentIndex = -1; }
  // The editor's RemoveObjectById when the object exists and has the list's type; else false.
  bool RemoveById(uint32_t id);
  // Only logs.
  void Dispose();
  const std::shared_ptr<TQelEditorCore>& Editor() const { return pQelEditorCore; }

 protected:
  TObjectsListCoreBase(std::shared_ptr<TQelEditorCore> editor, uint32_t objectType);
  // The engine record with the id when it has the list's type, else null (also for a closed editor).
  TQelMovieObject* Find(uint32_t id) const;
  // The engine record at the index among the list's type, else null.
  TQelMovieObject* At(int index) const;
  bool SaveCustomPropertiesFor(uint32_t id, const TCustomProperties& properties);
  TCustomProperties LoadCustomPropertiesFor(uint32_t id, const System::Xml::Serialization::XmlTypeDescriptor& type);

  std::shared_ptr<TQelEditorCore> pQelEditorCore;
  int32_t i32CurrentIndex = -1;
  uint32_t ui32ObjectType;
};

// A range-for over a list: begin() is the first MoveNext, ++ the next ones.
template <typename TList, typename TBag>
class TObjectsListWalk {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = std::shared_ptr<TBag>;
  using difference_type = std::ptrdiff_t;

  TObjectsListWalk() = default;
  explicit TObjectsListWalk(TList* list) : pList(list) {
    if (pList != nullptr && !pList->MoveNext()) pList = nullptr;
  }
  std::shared_ptr<TBag> operator*() const { return pList->Current(); }
  TObjectsListWalk& operator++() {
    if (!pList->MoveNext()) pList = nullptr;
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const TObjectsListWalk& a, const TObjectsListWalk& b) { return a.pList == b.pList; }

 private:
  TList* pList = nullptr;
};

class QEL_EXPORT TImageObjectsListCore : public TObjectsListCoreBase,
                                         public std::enable_shared_from_this<TImageObjectsListCore> {
 public:
  static const uint32_t SaveLoadImageSourceType;
  static const uint32_t SaveLoadImageFinalType;
  static const uint32_t SaveLoadImageContextStreamType;
  static const uint32_t SaveLoadImageAllType;

  static std::shared_ptr<TImageObjectsListCore> Create(std::shared_ptr<TQelEditorCore> editor);
  ~TImageObjectsListCore() override;

  // Null when there is no image at the index; else a bag attached to this list.
  std::shared_ptr<TImagePropertiesCore> Item(int index);
  std::shared_ptr<TImagePropertiesCore> operator[](int index) { return Item(index); }
  TImageObjectsListCore& GetEnumerator() { return *this; }
  std::shared_ptr<TImagePropertiesCore> Current() { return Item(i32CurrentIndex); }
  std::shared_ptr<TImagePropertiesCore> GetCurrent() { return Current(); }
  TObjectsListWalk<TImageObjectsListCore, TImagePropertiesCore> begin() {
    return TObjectsListWalk<TImageObjectsListCore, TImagePropertiesCore>(this);
  }
  TObjectsListWalk<TImageObjectsListCore, TImagePropertiesCore> end() { return {}; }
  std::shared_ptr<TImagePropertiesCore> GetById(uint32_t id);

  bool GetVisible(uint32_t id);
  void SetVisible(uint32_t id, bool value);
  uint32_t GetDepth(uint32_t id);
  void SetDepth(uint32_t id, uint32_t value);
  int32_t GetLeft(uint32_t id);
  void SetLeft(uint32_t id, int32_t value);
  int32_t GetTop(uint32_t id);
  void SetTop(uint32_t id, int32_t value);
  uint32_t GetStartFrame(uint32_t id);
  void SetStartFrame(uint32_t id, uint32_t value);
  uint32_t GetLengthInFrames(uint32_t id);
  void SetLengthInFrames(uint32_t id, uint32_t value);
  uint32_t GetFadeInFrames(uint32_t id);
  void SetFadeInFrames(uint32_t id, uint32_t value);
  uint32_t GetFadeOutFrames(uint32_t id);
  void SetFadeOutFrames(uint32_t id, uint32_t value);
  uint32_t GetFramesNumber(uint32_t id);
  void SetFramesNumber(uint32_t id, uint32_t value);
  int64_t GetUserData(uint32_t id);
  void SetUserData(uint32_t id, int64_t value);

  // With an object: a new ".obj" file and the serializer's result; without: true. Either way the
  // engine's cache reloads the object. False for a missing image.
  bool SaveCustomProperties(uint32_t id, const TCustomProperties& properties);
  bool SaveCustomProperties(TImagePropertiesCore& bag);
  // Null when the image or its file is missing; a file that is not the type's XML: InvalidOperationException.
  TCustomProperties LoadCustomProperties(uint32_t id, const System::Xml::Serialization::XmlTypeDescriptor& type);
  // Into the bag's pCustomProperties; false in every case.
  bool LoadCustomProperties(TImagePropertiesCore& bag, const System::Xml::Serialization::XmlTypeDescriptor& type);

  // For each type flag that is set and whose item is given, a new file: the source stream copied
  // (".bin"), the final image as BMP (".bmp"), the animated stream copied (".bin"); then, when asked,
  // the engine's cache reloads the object. False for a missing image, else true.
  bool SaveImages(uint32_t id, const std::shared_ptr<System::IO::Stream>& source,
                  const std::shared_ptr<const System::Windows::Media::Imaging::BitmapSource>& finalImage,
                  const std::shared_ptr<System::IO::Stream>& animated, bool refreshCache, uint32_t types);
  bool SaveImages(uint32_t id, const std::shared_ptr<System::IO::Stream>& source,
                  const std::shared_ptr<const System::Windows::Media::Imaging::BitmapSource>& finalImage,
                  uint32_t types);
  bool SaveImages(uint32_t id, const std::shared_ptr<System::IO::Stream>& source,
                  const std::shared_ptr<const System::Windows::Media::Imaging::BitmapSource>& finalImage,
                  const std::shared_ptr<System::IO::Stream>& animated, bool refreshCache);
  bool SaveImages(uint32_t id, const std::shared_ptr<System::IO::Stream>& source,
                  const std::shared_ptr<const System::Windows::Media::Imaging::BitmapSource>& finalImage);
  bool SaveImages(TImagePropertiesCore& bag, uint32_t types);
  bool SaveImages(TImagePropertiesCore& bag);
  bool SaveSourceImage(TImagePropertiesCore& bag);
  bool SaveFinalImage(TImagePropertiesCore& bag);
  // The source file opened for reading into the bag's source stream, the final file loaded into its
  // image (the animated stream is not loaded); false in every case.
  bool LoadImages(TImagePropertiesCore& bag, uint32_t types);
  bool LoadImages(TImagePropertiesCore& bag);
  bool LoadSourceImage(TImagePropertiesCore& bag);
  bool LoadFinalImage(TImagePropertiesCore& bag);
  // Saves the source and animated stream, sets the frame count and reloads the object.
  bool SaveGifImages(uint32_t id, const std::shared_ptr<System::IO::Stream>& source,
                     const std::shared_ptr<System::IO::Stream>& animated, uint32_t frameCount);
  // Imports the object's source GIF again with new parameters. Only a complete import is saved: a
  // missing source, a GIF without frames or a stopped import gives false and leaves the object as it was.
  bool UpdateFinalImageFromGifStream(uint32_t id, uint32_t width, uint32_t height, double opacity,
                                     double rotationDegrees, bool flipHorizontally, bool flipVertically,
                                     TProgressEvent progress);

 private:
  explicit TImageObjectsListCore(std::shared_ptr<TQelEditorCore> editor);
};

class QEL_EXPORT TMarkerObjectsListCore : public TObjectsListCoreBase,
                                          public std::enable_shared_from_this<TMarkerObjectsListCore> {
 public:
  static std::shared_ptr<TMarkerObjectsListCore> Create(std::shared_ptr<TQelEditorCore> editor);
  ~TMarkerObjectsListCore() override;

  std::shared_ptr<TMarkerPropertiesCore> Item(int index);
  std::shared_ptr<TMarkerPropertiesCore> operator[](int index) { return Item(index); }
  TMarkerObjectsListCore& GetEnumerator() { return *this; }
  std::shared_ptr<TMarkerPropertiesCore> Current() { return Item(i32CurrentIndex); }
  std::shared_ptr<TMarkerPropertiesCore> GetCurrent() { return Current(); }
  TObjectsListWalk<TMarkerObjectsListCore, TMarkerPropertiesCore> begin() {
    return TObjectsListWalk<TMarkerObjectsListCore, TMarkerPropertiesCore>(this);
  }
  TObjectsListWalk<TMarkerObjectsListCore, TMarkerPropertiesCore> end() { return {}; }
  std::shared_ptr<TMarkerPropertiesCore> GetById(uint32_t id);

  uint32_t GetFrame(uint32_t id);
  void SetFrame(uint32_t id, uint32_t value);
  int64_t GetUserData(uint32_t id);
  void SetUserData(uint32_t id, int64_t value);

 private:
  explicit TMarkerObjectsListCore(std::shared_ptr<TQelEditorCore> editor);
};

class QEL_EXPORT TAudioTrackObjectsListCore : public TObjectsListCoreBase,
                                              public std::enable_shared_from_this<TAudioTrackObjectsListCore> {
 public:
  static std::shared_ptr<TAudioTrackObjectsListCore> Create(std::shared_ptr<TQelEditorCore> editor);
  ~TAudioTrackObjectsListCore() override;

  std::shared_ptr<TAudioTrackPropertiesCore> Item(int index);
  std::shared_ptr<TAudioTrackPropertiesCore> operator[](int index) { return Item(index); }
  TAudioTrackObjectsListCore& GetEnumerator() { return *this; }
  std::shared_ptr<TAudioTrackPropertiesCore> Current() { return Item(i32CurrentIndex); }
  std::shared_ptr<TAudioTrackPropertiesCore> GetCurrent() { return Current(); }
  TObjectsListWalk<TAudioTrackObjectsListCore, TAudioTrackPropertiesCore> begin() {
    return TObjectsListWalk<TAudioTrackObjectsListCore, TAudioTrackPropertiesCore>(this);
  }
  TObjectsListWalk<TAudioTrackObjectsListCore, TAudioTrackPropertiesCore> end() { return {}; }
  std::shared_ptr<TAudioTrackPropertiesCore> GetById(uint32_t id);

  uint32_t GetStartFrame(uint32_t id);
  void SetStartFrame(uint32_t id, uint32_t value);
  uint32_t GetLengthInFrames(uint32_t id);
  void SetLengthInFrames(uint32_t id, uint32_t value);
  uint32_t GetFadeOutFrames(uint32_t id);
  void SetFadeOutFrames(uint32_t id, uint32_t value);
  bool GetLoopAudio(uint32_t id);
  void SetLoopAudio(uint32_t id, bool value);
  int64_t GetUserData(uint32_t id);
  void SetUserData(uint32_t id, int64_t value);
  std::u16string GetFinalFileName(uint32_t id);
  // ArgumentException for 2,560 units or more (nothing changed); null sets "".
  void SetFinalFileName(uint32_t id, std::u16string_view value);
  void SetFinalFileName(uint32_t id, const char16_t* value);

  bool SaveCustomProperties(uint32_t id, const TCustomProperties& properties);
  bool SaveCustomProperties(TAudioTrackPropertiesCore& bag);
  TCustomProperties LoadCustomProperties(uint32_t id, const System::Xml::Serialization::XmlTypeDescriptor& type);
  bool LoadCustomProperties(TAudioTrackPropertiesCore& bag, const System::Xml::Serialization::XmlTypeDescriptor& type);
  // With a stream: a new ".wav" file copied from it; then the engine's cache reloads the track. False in
  // every case.
  bool SaveWAV(uint32_t id, const std::shared_ptr<System::IO::Stream>& wav);
  bool SaveWAV(TAudioTrackPropertiesCore& bag);
  // The WAV file opened for reading into the bag's pWAVStream; false in every case.
  bool OpenWAV(TAudioTrackPropertiesCore& bag);

 private:
  explicit TAudioTrackObjectsListCore(std::shared_ptr<TQelEditorCore> editor);
};

}  // namespace QelPlayerCore
