/*
 * Stores a movie object as keyed members, restores it, copies its files to another folder and
 * works out an image's opacity. Serialize writes just the file-name part of each path and
 * Deserialize puts the folder it is given in front, so a stored object can be opened from another
 * place. Serialize, Deserialize and CopyDataToFolder choose the union member by ObjectType. The
 * writing and the reading side must agree on keys and byte sizes.
 */
#include "editing/objects/QelMovieObject.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"
#include "foundation/serializer/QelSerializer.h"
#include "platform/win32/Win32Api.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// A file-name part that may stand after a folder: not empty, not "." or "..".
bool IsPlainName(const std::u16string& name) { return !name.empty() && name != u"." && name != u".."; }

// Writes the value's bytes as they lie in memory, so the stored size is that of the member's type;
// Deserialize spells out the same sizes, 4, 1 or 8 bytes, by hand.
template <typename T>
void WriteValue(TQelSerializer& s, const char* key, const T& value) {
  s.Write(key, &value, sizeof(T));
}

}  // namespace

uint32_t QelObjectPathLength(const char16_t* pPath) {
  // The bound is tested before the unit is read, so a member without a terminator is not read past
  // its end.
  uint32_t n = 0;
  while (n < QEL_OBJECT_PATH_UNITS && pPath[n] != 0) ++n;
  return n;
}

std::u16string QelObjectFileNamePart(const char16_t* pPath) {
  const uint32_t n = QelObjectPathLength(pPath);
  // Ends up one past the last separator: "a/b\c.png" gives "c.png", and a path ending in a
  // separator gives an empty name.
  uint32_t start = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (IsSeparator(pPath[i])) start = i + 1;
  return std::u16string(pPath + start, pPath + n);
}

TQelMovieObject::TQelMovieObject() {
  // Clears the padding and the whole union as well, so the paths start as terminated empty strings
  // whichever union member comes into use; bVisible has to be set afterwards.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  bVisible = 1;
}

void TQelMovieObject::SerializeFileName(const char* pKey, TQelSerializer& Serializer, const char16_t* pMember,
                                        uint32_t ui32Bytes) {
  // Zeros follow the name, so stale text behind the member's terminator does not reach the stream.
  // The name has at most QEL_OBJECT_PATH_UNITS units, so the copy fits.
  char16_t block[QEL_OBJECT_PATH_UNITS] = {};
  const std::u16string name = QelObjectFileNamePart(pMember);
  std::memcpy(block, name.data(), name.size() * sizeof(char16_t));
  Serializer.Write(pKey, block, std::min<uint32_t>(ui32Bytes, QEL_OBJECT_PATH_BYTES));
}

// Reads into a local block and changes the member only when all checks have passed. strFolder is
// joined as it stands, so it must end in a separator; a stored "..\x.png" is first cut to "x.png".
// An empty stored name is valid and leaves the member empty, without the folder.
bool TQelMovieObject::DeserializeFileName(const char* pKey, TQelDeserializer& Deserializer, char16_t* pMember,
                                          const std::u16string& strFolder, uint32_t ui32Bytes) {
  static const char* const kFn = "TQelMovieObject::DeserializeFileName";
  char16_t block[QEL_OBJECT_PATH_UNITS] = {};
  const uint32_t bytes = std::min<uint32_t>(ui32Bytes, QEL_OBJECT_PATH_BYTES);
  bool ok = Deserializer.Read(pKey, block, bytes);
  std::u16string path;
  if (ok && block[0] != 0) {
    // The block must hold a terminated plain name that fits the member after the folder.
    const std::u16string name = QelObjectFileNamePart(block);
    ok = QelObjectPathLength(block) < QEL_OBJECT_PATH_UNITS && IsPlainName(name) &&
         strFolder.size() + name.size() < QEL_OBJECT_PATH_UNITS;
    path = strFolder + name;
  }
  if (!ok) {
    LogError("%s %s read error", kFn, pKey);
    return false;
  }
  // The copy below brings no terminator; these zeros supply it, and the strict limit above leaves
  // room for it: 2559 units pass, 2560 fail.
  std::memset(pMember, 0, QEL_OBJECT_PATH_BYTES);
  std::memcpy(pMember, path.data(), path.size() * sizeof(char16_t));
  return true;
}

void TQelMovieObject::Serialize(std::vector<uint8_t>& Data) const {
  LogInfoV("%s", "TQelMovieObject::Serialize");
  Data.clear();
  auto stream = std::make_shared<TQelSerializationVectorStream>(&Data);
  TQelSerializer s(stream);
  // The capped length goes to both the length key and the data write, so the two agree and the
  // read stays inside the array.
  const uint32_t customLength = std::min(ui32CustomPropertiesLength, QEL_OBJECT_CUSTOM_PROPERTIES_SIZE);
  WriteValue(s, "ObjectType", ObjectType);
  WriteValue(s, "ui32ObjectId", ui32ObjectId);
  WriteValue(s, "ui32FirstFrame", ui32FirstFrame);
  WriteValue(s, "ui32LengthInFrames", ui32LengthInFrames);
  WriteValue(s, "i32Left", i32Left);
  WriteValue(s, "i32Top", i32Top);
  WriteValue(s, "ui32CustomPropertiesLength", customLength);
  s.Write("ucCustomPropertiesData", ucCustomPropertiesData, customLength);
  WriteValue(s, "ui32Depth", ui32Depth);
  WriteValue(s, "bVisible", bVisible);
  if (ObjectType == TQelMovieObjectType_Image) {
    SerializeFileName("Image.wcSourceFileName", s, Image.wcSourceFileName, QEL_OBJECT_PATH_BYTES);
    SerializeFileName("Image.wcFinalFileName", s, Image.wcFinalFileName, QEL_OBJECT_PATH_BYTES);
    WriteValue(s, "Image.ui32FramesNumber", Image.ui32FramesNumber);
    WriteValue(s, "Image.ui32FadeInFrames", Image.ui32FadeInFrames);
    WriteValue(s, "Image.ui32FadeOutFrames", Image.ui32FadeOutFrames);
  } else if (ObjectType == TQelMovieObjectType_AudioTrack) {
    SerializeFileName("AudioTrack.wcFinalFileName", s, AudioTrack.wcFinalFileName, QEL_OBJECT_PATH_BYTES);
    WriteValue(s, "AudioTrack.bLoopAudio", AudioTrack.bLoopAudio);
    WriteValue(s, "AudioTrack.ui32FadeOutFrames", AudioTrack.ui32FadeOutFrames);
  }
  SerializeFileName("wcCustomPropertiesFileName", s, wcCustomPropertiesFileName, QEL_OBJECT_PATH_BYTES);
  WriteValue(s, "i64UserData", i64UserData);
  SerializeFileName("wcContextDependantFileName", s, wcContextDependantFileName, QEL_OBJECT_PATH_BYTES);
  LogInfoV("%s exit", "TQelMovieObject::Serialize");
}

bool TQelMovieObject::Deserialize(const std::u16string& strFolder, const std::vector<uint8_t>& Data) {
  static const char* const kFn = "TQelMovieObject::Deserialize";
  LogInfoV("%s", kFn);
  // The deserializer reads through a stream over its own copy, so the caller's bytes stay untouched.
  auto stream = std::make_shared<TQelSerializationVectorStream>();
  stream->GetVector() = Data;
  TQelDeserializer d(stream);
  if (!d.CreateMembersMap()) {
    LogError("%s CreateMembersMap error", kFn);
    return false;
  }
  auto required = [&](const char* key, void* place, uint32_t size) {
    if (d.Read(key, place, size)) return true;
    LogError("%s %s read error", kFn, key);
    return false;
  };
  // An absent key passes and leaves the member as it was, zero in a new object; a key that is
  // present but cannot be read still fails.
  auto optional = [&](const char* key, void* place, uint32_t size) {
    return !d.Exists(key) || required(key, place, size);
  };
  auto path = [&](const char* key, char16_t* member) {
    return DeserializeFileName(key, d, member, strFolder, QEL_OBJECT_PATH_BYTES);
  };
  auto optionalPath = [&](const char* key, char16_t* member) { return !d.Exists(key) || path(key, member); };

  // The chain stops at the first failure, so members read before it keep their new values when
  // false is returned.
  bool ok = required("ObjectType", &ObjectType, 4) && required("ui32ObjectId", &ui32ObjectId, 4) &&
            required("ui32FirstFrame", &ui32FirstFrame, 4) && required("ui32LengthInFrames", &ui32LengthInFrames, 4) &&
            required("i32Left", &i32Left, 4) && required("i32Top", &i32Top, 4) &&
            required("ui32CustomPropertiesLength", &ui32CustomPropertiesLength, 4);
  // Must come before the data read, which uses this length as its byte count into a fixed-size
  // array.
  if (ok && ui32CustomPropertiesLength > QEL_OBJECT_CUSTOM_PROPERTIES_SIZE) {
    LogError("%s %s read error", kFn, "ui32CustomPropertiesLength");
    ok = false;
  }
  if (ok && ui32CustomPropertiesLength != 0)
    ok = required("ucCustomPropertiesData", ucCustomPropertiesData, ui32CustomPropertiesLength);
  ok = ok && required("ui32Depth", &ui32Depth, 4) && required("bVisible", &bVisible, 1);
  if (ok && ObjectType == TQelMovieObjectType_Image) {
    ok = path("Image.wcSourceFileName", Image.wcSourceFileName) &&
         path("Image.wcFinalFileName", Image.wcFinalFileName) &&
         required("Image.ui32FramesNumber", &Image.ui32FramesNumber, 4) &&
         optional("Image.ui32FadeInFrames", &Image.ui32FadeInFrames, 4) &&
         optional("Image.ui32FadeOutFrames", &Image.ui32FadeOutFrames, 4);
  } else if (ok && ObjectType == TQelMovieObjectType_AudioTrack) {
    ok = path("AudioTrack.wcFinalFileName", AudioTrack.wcFinalFileName) &&
         optional("AudioTrack.bLoopAudio", &AudioTrack.bLoopAudio, 1) &&
         optional("AudioTrack.ui32FadeOutFrames", &AudioTrack.ui32FadeOutFrames, 4);
  }
  ok = ok && optionalPath("wcCustomPropertiesFileName", wcCustomPropertiesFileName) &&
       optional("i64UserData", &i64UserData, 8) &&
       optionalPath("wcContextDependantFileName", wcContextDependantFileName);
  LogInfoV("%s exit with %d", kFn, int(ok));
  return ok;
}

bool TQelMovieObject::CopyDataToFolder(const std::u16string& strFolder) {
  static const char* const kFn = "TQelMovieObject::CopyDataToFolder";
  LogInfo("%s", kFn);
  std::u16string folder = strFolder;
  if (!folder.empty() && !IsSeparator(folder.back())) folder += u'/';
  // pError is a format string with one %s. pMember points into this object, so the second loop can
  // set the new path through it.
  struct TStep {
    const char* pError;
    char16_t* pMember;
  };
  std::vector<TStep> steps;
  if (ObjectType == TQelMovieObjectType_Image) {
    steps.push_back({"%s CopyFile Image.wcSourceFileName", Image.wcSourceFileName});
    steps.push_back({"%s CopyFile Image.wcFinalFileName", Image.wcFinalFileName});
  } else if (ObjectType == TQelMovieObjectType_AudioTrack) {
    steps.push_back({"%s CopyFile AudioTrack.wcFinalFileName", AudioTrack.wcFinalFileName});
  }
  steps.push_back({"%s CopyFile wcCustomPropertiesFileName", wcCustomPropertiesFileName});
  steps.push_back({"%s CopyFile wcContextDependantFileName", wcContextDependantFileName});

  // Every copy must fit its member before anything is copied.
  std::vector<std::u16string> sources(steps.size()), targets(steps.size());
  bool ok = true;
  for (size_t i = 0; ok && i < steps.size(); ++i) {
    const uint32_t n = QelObjectPathLength(steps[i].pMember);
    const std::u16string source(steps[i].pMember, steps[i].pMember + n);
    const bool terminated = n < QEL_OBJECT_PATH_UNITS;
    const std::u16string name = QelObjectFileNamePart(steps[i].pMember);
    // "." and ".." name folders, never a missing file: they fail rather than being skipped.
    const bool dots = name == u"." || name == u"..";
    // An empty path or a file that does not exist is no error: sources[i] stays empty and the
    // second loop passes over it.
    if (terminated && !dots && (source.empty() || !FileExists(reinterpret_cast<LPCWSTR>(source.c_str())))) continue;
    if (!terminated || !IsPlainName(name) || folder.size() + name.size() >= QEL_OBJECT_PATH_UNITS) {
      LogError(steps[i].pError, kFn);
      ok = false;
      break;
    }
    sources[i] = source;
    targets[i] = folder + name;
  }
  for (size_t i = 0; ok && i < steps.size(); ++i) {
    if (sources[i].empty()) continue;
    if (!CopyFileW(reinterpret_cast<LPCWSTR>(sources[i].c_str()), reinterpret_cast<LPCWSTR>(targets[i].c_str()),
                   TRUE)) {
      const std::string error = std::string(steps[i].pError) + " %d";
      LogError(error.c_str(), kFn, int(GetLastError()));
      ok = false;
      break;
    }
    // Done right after the member's own copy succeeds, so when a later step fails the earlier
    // members already name their copies and the rest keep their old paths.
    std::memset(steps[i].pMember, 0, QEL_OBJECT_PATH_BYTES);
    std::memcpy(steps[i].pMember, targets[i].data(), targets[i].size() * sizeof(char16_t));
  }
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

uint8_t TQelMovieObject::GetImageAlpha(uint32_t v) const {
  const uint32_t first = ui32FirstFrame, length = ui32LengthInFrames;
  const uint32_t in = Image.ui32FadeInFrames, out = Image.ui32FadeOutFrames;
  if (in == 0 && out == 0) return 255;
  // Gives k steps of an even ramp. The calls pass the fade length plus 1, so steps is at least 1
  // and cannot divide by zero.
  auto level = [](double steps, double k) {
    const double a = std::trunc(255.0 / steps * k);
    return uint8_t(a < 0 ? 0 : (a > 255 ? 255 : a));
  };
  // Four fade-in frames give 51, 102, 153 and 204. Where the fades overlap, this one wins because
  // it is tested first.
  if (uint32_t(v - first) < in) return level(double(in) + 1, double(v - first) + 1);
  // An object up to the end of the movie has no end to fade out towards.
  if (length == 0) return 255;
  const uint32_t end = first + length;
  if (v < uint32_t(end - out)) return 255;
  // With first 0, length 100 and a fade-out of 4, frames 96 to 99 give 153, 102, 51 and 0. Past
  // the end the signed 64-bit difference goes below zero, and level clamps that to 0.
  return level(double(out) + 1, double(int64_t(end) - int64_t(v) - 1));
}
