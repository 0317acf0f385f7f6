// A movie object: an image, an audio track or a marker placed over a range of visible frames. The
// record's layout is shared with the wrapper library, which edits the engine's records in place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/Win32Types.h"

class TQelSerializer;
class TQelDeserializer;

enum TQelMovieObjectTypes : uint32_t {
  TQelMovieObjectType_Image = 1,
  TQelMovieObjectType_AudioTrack = 2,
  TQelMovieObjectType_Marker = 3,
};

// Path members hold a terminated UTF-16 string of at most this many units with the terminator.
constexpr uint32_t QEL_OBJECT_PATH_UNITS = 2560;
constexpr uint32_t QEL_OBJECT_PATH_BYTES = QEL_OBJECT_PATH_UNITS * 2;
constexpr uint32_t QEL_OBJECT_CUSTOM_PROPERTIES_SIZE = 10240;

struct TQelMovieObjectImage {
  char16_t wcSourceFileName[QEL_OBJECT_PATH_UNITS];
  char16_t wcFinalFileName[QEL_OBJECT_PATH_UNITS];
  uint32_t ui32FramesNumber;  // 0: a still image
  uint32_t ui32FadeInFrames;
  uint32_t ui32FadeOutFrames;
};

struct TQelMovieObjectAudioTrack {
  char16_t wcFinalFileName[QEL_OBJECT_PATH_UNITS];
  uint8_t bLoopAudio;
  uint8_t ui8Padding[3];
  uint32_t ui32FadeOutFrames;
};

struct TQelMovieObjectTextBox {
  char16_t wcReserved[QEL_OBJECT_PATH_UNITS];
};

// Exported: the wrapper library builds and fills records of its own.
class QEL_EXPORT TQelMovieObject {
 public:
  // All zeros but bVisible = 1.
  TQelMovieObject();

  // Clears the vector and writes the member stream into it.
  void Serialize(std::vector<uint8_t>& Data) const;
  // Reads the member stream into this (default-constructed) object, path members relocated into the
  // folder. False, with the failing key's "read error" line, on the first missing or malformed member.
  bool Deserialize(const std::u16string& strFolder, const std::vector<uint8_t>& Data);
  // Copies every file the object names into the folder (never over an existing file) and points the
  // members at the copies; stops at the first failed copy.
  bool CopyDataToFolder(const std::u16string& strFolder);

  static void SerializeFileName(const char* pKey, TQelSerializer& Serializer, const char16_t* pMember,
                                uint32_t ui32Bytes);
  static bool DeserializeFileName(const char* pKey, TQelDeserializer& Deserializer, char16_t* pMember,
                                  const std::u16string& strFolder, uint32_t ui32Bytes);

  // Opacity 0..255 of an image object at visible frame v, from its fades.
  uint8_t GetImageAlpha(uint32_t ui32VisibleFrame) const;
  // Depth order: lower depths are drawn first.
  static bool CompareDepth(const TQelMovieObject& a, const TQelMovieObject& b) { return a.ui32Depth < b.ui32Depth; }

  TQelMovieObjectTypes ObjectType;
  uint32_t ui32ObjectId;
  uint32_t ui32FirstFrame;
  uint32_t ui32LengthInFrames;  // 0: up to the end of the movie
  int32_t i32Left;
  int32_t i32Top;
  uint32_t ui32CustomPropertiesLength;
  uint8_t ucCustomPropertiesData[QEL_OBJECT_CUSTOM_PROPERTIES_SIZE];
  uint32_t ui32Depth;
  uint8_t bVisible;
  uint8_t ui8Padding[3];
  union {
    TQelMovieObjectImage Image;
    TQelMovieObjectAudioTrack AudioTrack;
    TQelMovieObjectTextBox TextBox;
  };
  char16_t wcCustomPropertiesFileName[QEL_OBJECT_PATH_UNITS];
  int64_t i64UserData;
  char16_t wcContextDependantFileName[QEL_OBJECT_PATH_UNITS];
};

static_assert(sizeof(TQelMovieObject) == 30776);
static_assert(offsetof(TQelMovieObject, ui32CustomPropertiesLength) == 24);
static_assert(offsetof(TQelMovieObject, ucCustomPropertiesData) == 28);
static_assert(offsetof(TQelMovieObject, ui32Depth) == 10268);
static_assert(offsetof(TQelMovieObject, bVisible) == 10272);
static_assert(offsetof(TQelMovieObject, Image) == 10276);
static_assert(offsetof(TQelMovieObject, Image.ui32FramesNumber) == 20516);
static_assert(offsetof(TQelMovieObject, Image.ui32FadeOutFrames) == 20524);
static_assert(offsetof(TQelMovieObject, AudioTrack.bLoopAudio) == 15396);
static_assert(offsetof(TQelMovieObject, AudioTrack.ui32FadeOutFrames) == 15400);
static_assert(offsetof(TQelMovieObject, wcCustomPropertiesFileName) == 20528);
static_assert(offsetof(TQelMovieObject, i64UserData) == 25648);
static_assert(offsetof(TQelMovieObject, wcContextDependantFileName) == 25656);

// The text after the last '/' or '\' of a terminated path of at most QEL_OBJECT_PATH_UNITS units.
std::u16string QelObjectFileNamePart(const char16_t* pPath);
// The length of a path member up to its terminator, or QEL_OBJECT_PATH_UNITS when it has none.
uint32_t QelObjectPathLength(const char16_t* pPath);
