/*
 * Nearly every method here fetches the player through one null-checking, logging helper and then
 * makes a single call on it, so the editing, playback and export work happens in the player. The
 * player pointer is the only state: the constructor fills it, and Close, which the destructor and
 * a failed Open also run, deletes and clears it. No code here fills it a second time, so an object
 * that has been closed stays closed. A few static entries skip the pointer and work with no editor
 * object at all.
 */
#include "engine/QelEditorBase.h"

#include "export/driver/QelEncoder.h"
#include "export/wav/VeyAudioConverter.h"
#include "foundation/log/LogClient.h"

// The player exists from construction on, before any movie is open. Settings such as the temporary
// folder or the encoder options can therefore be passed to it ahead of Open. The renderer is set
// first, so it is already chosen when Open runs.
TQelEditorBase::TQelEditorBase(TVideoRenderers eRenderer) {
  LogInfo("%s", "TQelEditorBase::TQelEditorBase");
  pPlayer = new TQelPlayerBase();
  pPlayer->SetRenderer(eRenderer);
  LogInfo("%s exit", "TQelEditorBase::TQelEditorBase");
}

// Relies on Close accepting an editor that is already closed: after an explicit Close or a failed
// Open the pointer is null, and only the log lines are written.
TQelEditorBase::~TQelEditorBase() {
  LogInfo("%s", "TQelEditorBase::~TQelEditorBase");
  Close();
  LogInfo("%s exit", "TQelEditorBase::~TQelEditorBase");
}

// Returns the raw member pointer, which is valid only until Close deletes the player. No lock is
// taken, so a caller must not run Close on one thread while another entry is still using the
// player. The name passed in serves only the log line.
TQelPlayerBase* TQelEditorBase::Player(const char* pFunction) {
  if (!pPlayer) LogInfoV("%s no player", pFunction);
  return pPlayer;
}

// The path goes straight to the player, and its result decides whether the player survives. On an
// editor without a player the && stops before the call, the result is false, and the Close that
// follows finds nothing to delete.
bool TQelEditorBase::Open(const char16_t* pPath) {
  const char* fn = "TQelEditorBase::Open";
  TQelPlayerBase* p = Player(fn);
  const bool ok = p && p->Open(pPath);
  // Deleting the player here also discards all that was set on it before, such as callbacks,
  // volume and output window. After false, each later call on this editor gets the no-player
  // result.
  if (!ok) Close();
  LogInfo("%s exit with %d", fn, int(ok));
  return ok;
}

void TQelEditorBase::Close() {
  LogInfo("%s", "TQelEditorBase::Close");
  // The order matters: the player is closed while it still exists, then deleted, then the pointer
  // is cleared. Without the clearing, the destructor's own Close would delete the same player
  // twice, and the null tests in the other entries would let a dangling pointer through.
  if (pPlayer) {
    pPlayer->Close();
    delete pPlayer;
    pPlayer = nullptr;
  }
  LogInfo("%s exit", "TQelEditorBase::Close");
}

// Without a player only the terminator is written, and only when there is a buffer with room for
// at least one character. With a player, the buffer and count are handed on without a check here.
void TQelEditorBase::GetFileName(char16_t* pBuffer, uint32_t ui32Count) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::GetFileName")) {
    p->GetFileName(pBuffer, int(ui32Count));
  } else if (pBuffer && ui32Count > 0) {
    pBuffer[0] = 0;
  }
}

void TQelEditorBase::SetTempFolder(const char16_t* pPath) {
  // The substitute for a null path serves the log format alone, which needs a real string. The
  // player below still receives the caller's original pointer, null included.
  LogInfoW(u"%ls '%ls'", u"TQelEditorBase::SetTempFolder", pPath ? pPath : u"");
  if (TQelPlayerBase* p = Player("TQelEditorBase::SetTempFolder")) p->SetTempFolder(pPath);
}

// Uses the same fallback as GetFileName, but the count is signed here, so zero and negative counts
// both leave the buffer untouched.
void TQelEditorBase::GetTempFolder(char16_t* pBuffer, int iCount) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::GetTempFolder")) {
    p->GetTempFolder(pBuffer, iCount);
  } else if (pBuffer && iCount > 0) {
    pBuffer[0] = 0;
  }
}

bool TQelEditorBase::ConvertMediaFileToWav(const char16_t* SourceFile, const char16_t* TargetFile,
                                           uint64_t ui64PositionMs, uint64_t& ui64SizeMs, uint32_t ui32Channels,
                                           uint32_t ui32SampleSize, uint32_t ui32Frequency,
                                           TProgressCallback ProgressCallback, void* pUserData) {
  // The leading :: is required. Without it the name would resolve to this static member, which
  // would then call itself without end instead of reaching the free function.
  return ::ConvertMediaFileToWav(SourceFile, TargetFile, ui64PositionMs, ui64SizeMs, ui32Channels, ui32SampleSize,
                                 ui32Frequency, ProgressCallback, pUserData);
}

// Static, so the allowed speed range can be read before an editor exists or after it was closed.
double TQelEditorBase::MinSpeedFactor() { return TQelPlayerBase::MinSpeedFactor(); }
double TQelEditorBase::MaxSpeedFactor() { return TQelPlayerBase::MaxSpeedFactor(); }

bool TQelEditorBase::OptimizeMovie(const char16_t* pSource, const char16_t* pDestination) {
  return TQelPlayerBase::OptimizeMovie(pSource, pDestination);
}

// False covers both a missing player and a save the player reports as failed; only the log line
// from the helper tells them apart.
bool TQelEditorBase::SaveAs(const char16_t* pDestination) {
  TQelPlayerBase* p = Player("TQelEditorBase::SaveAs");
  return p ? p->SaveAs(pDestination) : false;
}

// The callback and its user pointer are passed through unchanged. If the callback runs during this
// call it must not close this editor, because that would delete the player whose method is still
// executing.
bool TQelEditorBase::RecodeAndSaveAs(const char16_t* pDestination, uint32_t ui32Width, uint32_t ui32Height,
                                     TProgressCallback Callback, void* pUserData) {
  TQelPlayerBase* p = Player("TQelEditorBase::RecodeAndSaveAs");
  return p ? p->RecodeAndSaveAs(pDestination, ui32Width, ui32Height, Callback, pUserData) : false;
}

// Nothing is kept in this class: the options live and die with the player, so a new editor needs
// them set again.
void TQelEditorBase::SetEncoderOptions(TQelEncoderFormats eFormat, const char16_t* pMSMFEncoderName,
                                       int iNVEncoderAdapterId, int iFPS, int iQuality, int i32AudioBitrateKbps,
                                       bool bLooped) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::SetEncoderOptions"))
    p->SetEncoderOptions(eFormat, pMSMFEncoderName, iNVEncoderAdapterId, iFPS, iQuality, i32AudioBitrateKbps,
                         bLooped);
}

// False is also the answer without a player, so it does not prove that SaveAs will succeed.
bool TQelEditorBase::IsRecodingRequiredForSaveAs() {
  TQelPlayerBase* p = Player("TQelEditorBase::IsRecodingRequiredForSaveAs");
  return p ? p->IsRecodingRequiredForSaveAs() : false;
}

bool TQelEditorBase::MultiExportStart(const char16_t* pDestination, uint32_t ui32Width, uint32_t ui32Height,
                                      uint32_t ui32FPSNumerator, uint32_t ui32FPSDenominator,
                                      TProgressCallback Callback, void* pUserData, uint64_t* pFirstVideoTimeMs) {
  TQelPlayerBase* p = Player("TQelEditorBase::MultiExportStart");
  return p ? p->MultiExportStart(pDestination, ui32Width, ui32Height, ui32FPSNumerator, ui32FPSDenominator, Callback,
                                 pUserData, pFirstVideoTimeMs)
           : false;
}

// Joins two editors: this one's player does the export and the other's player is passed as the
// source. Both must still be open at this point.
bool TQelEditorBase::MultiExportAddMovie(TQelEditorBase* pOther, TMergeMoviesTransition* pTransition,
                                         uint64_t* pFirstVideoTimeMs) {
  TQelPlayerBase* p = Player("TQelEditorBase::MultiExportAddMovie");
  // The tests run in order, so the other editor is touched only after its pointer is known to be
  // non-null. Both lookups log under the same entry name, so the log line does not show which
  // editor lacked its player.
  if (!p || !pOther || !pOther->Player("TQelEditorBase::MultiExportAddMovie")) return false;
  return p->MultiExportAddMovie(pOther->pPlayer, pTransition, pFirstVideoTimeMs);
}

bool TQelEditorBase::MultiExportFinish() {
  TQelPlayerBase* p = Player("TQelEditorBase::MultiExportFinish");
  return p ? p->MultiExportFinish() : false;
}

bool TQelEditorBase::CopyMovieObjectDataToFolder(TQelMovieObject* pObject, const char16_t* pFolder) {
  return TQelPlayerBase::CopyMovieObjectDataToFolder(pObject, pFolder);
}

TVideoRenderers TQelEditorBase::GetRenderer() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetRenderer");
  return p ? p->GetRenderer() : TVideoRenderer_Unknown;
}

uint32_t TQelEditorBase::GetAudioFramesNumber() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetAudioFramesNumber");
  return p ? p->GetAudioFramesNumber() : 0;
}

uint32_t TQelEditorBase::GetVideoFramesNumber() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetVideoFramesNumber");
  return p ? p->GetVideoFramesNumber() : 0;
}

void TQelEditorBase::Refresh() {
  if (TQelPlayerBase* p = Player("TQelEditorBase::Refresh")) p->Refresh();
}

bool TQelEditorBase::IsPlaying() {
  TQelPlayerBase* p = Player("TQelEditorBase::IsPlaying");
  return p ? p->IsPlaying() : false;
}

// Play is called Start on the player; Stop keeps its name.
bool TQelEditorBase::Play() {
  TQelPlayerBase* p = Player("TQelEditorBase::Play");
  return p ? p->Start() : false;
}

bool TQelEditorBase::Stop() {
  TQelPlayerBase* p = Player("TQelEditorBase::Stop");
  return p ? p->Stop() : false;
}

// The player has one Seek taking a time and a frame, and all ones marks the argument not in use.
// SeekFrame(120) becomes Seek(UINT64_MAX, 120), while Seek(5000) below becomes Seek(5000,
// UINT32_MAX).
bool TQelEditorBase::SeekFrame(uint32_t ui32Frame) {
  TQelPlayerBase* p = Player("TQelEditorBase::SeekFrame");
  return p ? p->Seek(UINT64_MAX, ui32Frame) : false;
}

bool TQelEditorBase::Seek(uint64_t ui64Ms) {
  TQelPlayerBase* p = Player("TQelEditorBase::Seek");
  return p ? p->Seek(ui64Ms, UINT32_MAX) : false;
}

void TQelEditorBase::SetOutputWindow(void* hWnd, int32_t i32X, int32_t i32Y, uint32_t ui32Width, uint32_t ui32Height) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::SetOutputWindow")) p->SetOutputWindow(hWnd, i32X, i32Y, ui32Width, ui32Height);
}

uint32_t TQelEditorBase::GetDisplayWidth() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetDisplayWidth");
  return p ? p->GetDisplayWidth() : 0;
}

uint32_t TQelEditorBase::GetDisplayHeight() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetDisplayHeight");
  return p ? p->GetDisplayHeight() : 0;
}

// All ones is returned because 0 would look like the first frame. Test for UINT32_MAX before using
// the result as an index or adding to it: one more wraps to 0.
uint32_t TQelEditorBase::GetCurrentFrame() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetCurrentFrame");
  return p ? p->GetCurrentFrame() : UINT32_MAX;
}

// The player's Crop takes a time range and a frame range. Both times are passed as all ones, so
// that the frame pair is what counts: CropFrames(10, 20) becomes Crop(UINT64_MAX, UINT64_MAX, 10,
// 20).
bool TQelEditorBase::CropFrames(uint32_t ui32First, uint32_t ui32Last) {
  TQelPlayerBase* p = Player("TQelEditorBase::CropFrames");
  return p ? p->Crop(UINT64_MAX, UINT64_MAX, ui32First, ui32Last) : false;
}

bool TQelEditorBase::SaveStateToFile(const char16_t* pPath) {
  TQelPlayerBase* p = Player("TQelEditorBase::SaveStateToFile");
  return p ? p->SaveStateToFile(pPath) : false;
}

bool TQelEditorBase::RestoreStateFromFile(const char16_t* pPath, uint32_t ui32Frame) {
  TQelPlayerBase* p = Player("TQelEditorBase::RestoreStateFromFile");
  return p ? p->RestoreStateFromFile(pPath, ui32Frame) : false;
}

bool TQelEditorBase::DeleteFrames(uint32_t ui32First, uint32_t ui32Last) {
  TQelPlayerBase* p = Player("TQelEditorBase::DeleteFrames");
  return p ? p->DeleteFrames(ui32First, ui32Last) : false;
}

bool TQelEditorBase::InsertImage(TQelMovieObject* pObject) {
  TQelPlayerBase* p = Player("TQelEditorBase::InsertImage");
  return p ? p->InsertImage(pObject) : false;
}

bool TQelEditorBase::InsertMarker(TQelMovieObject* pObject) {
  TQelPlayerBase* p = Player("TQelEditorBase::InsertMarker");
  return p ? p->InsertMarker(pObject) : false;
}

// The type of the second argument picks the overload: 2.0 means seconds, 2u means a number of
// frames. A plain int such as 2 converts equally well to both, so that call does not compile.
bool TQelEditorBase::FreezeFrame(uint32_t ui32Frame, double dSeconds) {
  TQelPlayerBase* p = Player("TQelEditorBase::FreezeFrame");
  return p ? p->FreezeFrame(ui32Frame, dSeconds, UINT32_MAX) : false;
}

bool TQelEditorBase::FreezeFrame(uint32_t ui32Frame, uint32_t ui32Count) {
  TQelPlayerBase* p = Player("TQelEditorBase::FreezeFrame");
  return p ? p->FreezeFrame(ui32Frame, ui32Count) : false;
}

bool TQelEditorBase::CheckSampleTimes() {
  TQelPlayerBase* p = Player("TQelEditorBase::CheckSampleTimes");
  return p ? p->CheckSampleTimes() : false;
}

bool TQelEditorBase::RepeatFrames(uint32_t ui32First, uint32_t ui32Last) {
  TQelPlayerBase* p = Player("TQelEditorBase::RepeatFrames");
  return p ? p->RepeatFrames(ui32First, ui32Last) : false;
}

// Returns nothing, and without a player the buffer is left as it was. A caller that may hold a
// closed editor should clear the buffer first.
void TQelEditorBase::GetCurrentFrameAsRGB32Bitmap(uint8_t* pBuffer, uint32_t ui32Rows, uint32_t ui32Stride, bool bFromRenderer) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::GetCurrentFrameAsRGB32Bitmap")) p->GetCurrentFrameAsRGB32Bitmap(pBuffer, ui32Rows, ui32Stride, bFromRenderer);
}

uint32_t TQelEditorBase::FindVideoSampleIndexByTimeMs(uint64_t ui64Ms) {
  TQelPlayerBase* p = Player("TQelEditorBase::FindVideoSampleIndexByTimeMs");
  return p ? p->FindVideoSampleIndexByTimeMs(ui64Ms) : UINT32_MAX;
}

uint32_t TQelEditorBase::FindVisibleVideoSampleIndexByTimeMs(uint64_t ui64Ms) {
  TQelPlayerBase* p = Player("TQelEditorBase::FindVisibleVideoSampleIndexByTimeMs");
  return p ? p->FindVisibleVideoSampleIndexByTimeMs(ui64Ms) : UINT32_MAX;
}

uint32_t TQelEditorBase::FindVisibleVideoSampleIndexByTime(uint64_t ui64Time) {
  TQelPlayerBase* p = Player("TQelEditorBase::FindVisibleVideoSampleIndexByTime");
  return p ? p->FindVisibleVideoSampleIndexByTime(ui64Time) : UINT32_MAX;
}

// Without a player the structure is not written, and there is no result to show it, so fill it
// with defaults before the call.
void TQelEditorBase::GetVideoFrameInfo(uint32_t ui32VisibleFrameIndex, TMP4VideoFrameInfo* pInfo) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::GetVideoFrameInfo")) p->GetVideoFrameInfo(ui32VisibleFrameIndex, pInfo);
}

// The result is the only sign of how much to read: on 0 from a missing player the array keeps its
// old content.
uint32_t TQelEditorBase::GetVideoFramesInfo(TMP4VideoFrameInfo* pInfos, uint32_t ui32Count) {
  TQelPlayerBase* p = Player("TQelEditorBase::GetVideoFramesInfo");
  return p ? p->GetVideoFramesInfo(pInfos, ui32Count) : 0;
}

// Without a player both conversions give 0, which is also a legitimate time, so the result alone
// cannot reveal a closed editor.
uint64_t TQelEditorBase::VideoFrameTimeToMs(uint64_t ui64Time) {
  TQelPlayerBase* p = Player("TQelEditorBase::VideoFrameTimeToMs");
  return p ? p->VideoFrameTimeToMs(ui64Time) : 0;
}

uint64_t TQelEditorBase::VideoFrameTimeFromMs(uint64_t ui64Ms) {
  TQelPlayerBase* p = Player("TQelEditorBase::VideoFrameTimeFromMs");
  return p ? p->VideoFrameTimeFromMs(ui64Ms) : 0;
}

bool TQelEditorBase::ChangeFramesSpeed(uint32_t ui32StartFrame, uint32_t ui32EndFrame, double dCoefficient, bool bInterpolateFrames, double dNewFPSLimit, TOpticalFlowAlgorithms eAlgorithm, TProgressCallback Callback, void* pUserData) {
  TQelPlayerBase* p = Player("TQelEditorBase::ChangeFramesSpeed");
  return p ? p->ChangeFramesSpeed(ui32StartFrame, ui32EndFrame, dCoefficient, bInterpolateFrames, dNewFPSLimit, eAlgorithm, Callback, pUserData) : false;
}

// The registration belongs to the player. A new editor made after a failed Open needs both this
// callback and the end-of-play one set again.
void TQelEditorBase::SetFrameDisplayedCallback(TFrameDisplayedCallback pCallback, void* pUserData) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::SetFrameDisplayedCallback")) p->SetFrameDisplayedCallback(pCallback, pUserData);
}

void TQelEditorBase::SetEndOfPlayCallback(TEndOfPlayCallback pCallback, void* pUserData) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::SetEndOfPlayCallback")) p->SetEndOfPlayCallback(pCallback, pUserData);
}

// Without a player this reports 100 percent whatever was requested: SetMasterVolume(30) is
// dropped, and the getter then still returns 100.
float TQelEditorBase::GetMasterVolume() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetMasterVolume");
  return p ? p->GetMasterVolume() : 100.0f;
}

void TQelEditorBase::SetMasterVolume(float fPercent) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::SetMasterVolume")) p->SetMasterVolume(fPercent);
}

bool TQelEditorBase::GetMute() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetMute");
  return p ? p->GetMute() : false;
}

void TQelEditorBase::SetMute(bool bMute) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::SetMute")) p->SetMute(bMute);
}

// On null from a missing player, Size and the value are not assigned, so check the pointer before
// reading them.
void* TQelEditorBase::GetD3D9SurfacePtr(SIZE& Size, uint64_t& ui64Value) {
  TQelPlayerBase* p = Player("TQelEditorBase::GetD3D9SurfacePtr");
  return p ? p->GetD3D9SurfacePtr(Size, ui64Value) : nullptr;
}

// Can be 0.0, so check it before dividing to get a frame duration.
double TQelEditorBase::GetPlayFPS() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetPlayFPS");
  return p ? p->GetPlayFPS() : 0.0;
}

bool TQelEditorBase::InsertAudioTrack(TQelMovieObject* pObject) {
  TQelPlayerBase* p = Player("TQelEditorBase::InsertAudioTrack");
  return p ? p->InsertAudioTrack(pObject) : false;
}

// The three references are assigned only by the player; on a closed editor they keep the caller's
// values. The order is channels, bits, frequency, which differs from AudioTrackOpen.
bool TQelEditorBase::GetAudioTrackProperties(uint32_t& ui32Channels, uint32_t& ui32BitsPerSample, uint32_t& ui32Frequency) {
  TQelPlayerBase* p = Player("TQelEditorBase::GetAudioTrackProperties");
  return p ? p->GetAudioTrackProperties(ui32Channels, ui32BitsPerSample, ui32Frequency) : false;
}

// With 0 from a closed editor, a loop over GetMovieObject by index simply does not run.
int TQelEditorBase::GetMovieObjectsCount(TQelMovieObjectTypes eType) {
  TQelPlayerBase* p = Player("TQelEditorBase::GetMovieObjectsCount");
  return p ? p->GetMovieObjectsCount(eType) : 0;
}

TQelMovieObject* TQelEditorBase::GetMovieObject(TQelMovieObjectTypes eType, int iIndex) {
  TQelPlayerBase* p = Player("TQelEditorBase::GetMovieObject");
  return p ? p->GetMovieObject(eType, iIndex) : nullptr;
}

TQelMovieObject* TQelEditorBase::GetMovieObjectById(uint32_t ui32Id) {
  TQelPlayerBase* p = Player("TQelEditorBase::GetMovieObjectById");
  return p ? p->GetMovieObjectById(ui32Id) : nullptr;
}

bool TQelEditorBase::RemoveMovieObjectById(uint32_t ui32Id) {
  TQelPlayerBase* p = Player("TQelEditorBase::RemoveMovieObjectById");
  return p ? p->RemoveMovieObjectById(ui32Id) : false;
}

// There is no result to test, and without a player neither reference is assigned, so initialise
// both before calling.
void TQelEditorBase::GetMinMaxGOPLength(uint32_t& ui32Min, uint32_t& ui32Max) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::GetMinMaxGOPLength")) p->GetMinMaxGOPLength(ui32Min, ui32Max);
}

void TQelEditorBase::SpeedFactor(double dFactor) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::SpeedFactor")) p->SpeedFactor(dFactor);
}

// 1.0 is the neutral factor, so a caller that multiplies or divides by it without a player keeps
// its numbers unchanged.
double TQelEditorBase::SpeedFactor() {
  TQelPlayerBase* p = Player("TQelEditorBase::SpeedFactor");
  return p ? p->SpeedFactor() : 1.0;
}

void TQelEditorBase::RefreshObjectInCache(uint32_t ui32Id) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::RefreshObjectInCache")) p->RefreshObjectInCache(ui32Id);
}

void TQelEditorBase::SetVideoDecoder(TQelVideoDecoders eDecoder) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::SetVideoDecoder")) p->SetVideoDecoder(eDecoder);
}

TQelVideoDecoders TQelEditorBase::GetVideoDecoder() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetVideoDecoder");
  return p ? p->GetVideoDecoder() : TQelVideoDecoders::Unknown;
}

// 0 without a player, so it must be checked before it is used as a divisor.
uint32_t TQelEditorBase::GetVideoTrackScale() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetVideoTrackScale");
  return p ? p->GetVideoTrackScale() : 0;
}

bool TQelEditorBase::SetFrameEffect(uint32_t ui32Frame, TMP4VideoFrameEffect eEffect) {
  TQelPlayerBase* p = Player("TQelEditorBase::SetFrameEffect");
  return p ? p->SetFrameEffect(ui32Frame, eEffect) : false;
}

void TQelEditorBase::EnableMovieObjectsForPlayback(bool bEnable) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::EnableMovieObjectsForPlayback")) p->EnableMovieObjectsForPlayback(bEnable);
}

int TQelEditorBase::GetMovieOverlaysCount() {
  TQelPlayerBase* p = Player("TQelEditorBase::GetMovieOverlaysCount");
  return p ? p->GetMovieOverlaysCount() : 0;
}

// -1 marks failure because 0 could be taken for an overlay index and passed on to the update or
// delete entries. The overlay type is given only here; neither form of UpdateMovieOverlay accepts
// one.
int TQelEditorBase::AddMovieOverlay(int32_t i32Left, int32_t i32Top, int32_t i32Width, int32_t i32Height, int32_t i32Stride, const uint8_t* pPixels, uint8_t ui8Alpha, float fScalingFactor, TQelMovieOverlayType eType, bool bPremultiplied) {
  TQelPlayerBase* p = Player("TQelEditorBase::AddMovieOverlay");
  return p ? p->AddMovieOverlay(i32Left, i32Top, i32Width, i32Height, i32Stride, pPixels, ui8Alpha, fScalingFactor, eType, bPremultiplied) : -1;
}

bool TQelEditorBase::DeleteMovieOverlay(int iIndex) {
  TQelPlayerBase* p = Player("TQelEditorBase::DeleteMovieOverlay");
  return p ? p->DeleteMovieOverlay(iIndex) : false;
}

bool TQelEditorBase::UpdateMovieOverlay(int iIndex, int32_t i32Left, int32_t i32Top, int32_t i32Width, int32_t i32Height, int32_t i32Stride, const uint8_t* pPixels, uint8_t ui8Alpha, float fScalingFactor, bool bPremultiplied) {
  TQelPlayerBase* p = Player("TQelEditorBase::UpdateMovieOverlay");
  return p ? p->UpdateMovieOverlay(iIndex, i32Left, i32Top, i32Width, i32Height, i32Stride, pPixels, ui8Alpha, fScalingFactor, bPremultiplied) : false;
}

// Short form for moving, fading or scaling an overlay: it carries no pixels, size or stride, so
// the caller need not keep the picture at hand.
bool TQelEditorBase::UpdateMovieOverlay(int iIndex, int32_t i32Left, int32_t i32Top, uint8_t ui8Alpha, float fScalingFactor) {
  TQelPlayerBase* p = Player("TQelEditorBase::UpdateMovieOverlay");
  return p ? p->UpdateMovieOverlay(iIndex, i32Left, i32Top, ui8Alpha, fScalingFactor) : false;
}

void TQelEditorBase::ClearMovieOverlays() {
  if (TQelPlayerBase* p = Player("TQelEditorBase::ClearMovieOverlays")) p->ClearMovieOverlays();
}

// Frequency comes before bits per sample here, the reverse of GetAudioTrackProperties. All are
// uint32_t, so the compiler accepts a swap: 16-bit stereo at 44100 Hz is passed as 2, 44100, 16.
bool TQelEditorBase::AudioTrackOpen(uint32_t ui32Channels, uint32_t ui32Frequency, uint32_t ui32BitsPerSample, bool bUnused, uint32_t ui32StartMs) {
  TQelPlayerBase* p = Player("TQelEditorBase::AudioTrackOpen");
  return p ? p->AudioTrackOpen(ui32Channels, ui32Frequency, ui32BitsPerSample, bUnused, ui32StartMs) : false;
}

bool TQelEditorBase::AudioTrackSeekMs(uint32_t ui32Ms) {
  TQelPlayerBase* p = Player("TQelEditorBase::AudioTrackSeekMs");
  return p ? p->AudioTrackSeekMs(ui32Ms) : false;
}

// Without a player the byte count keeps whatever the caller put in it, so a read loop has to stop
// on the false result and not on the count.
bool TQelEditorBase::AudioTrackGetNextData(uint8_t* pBuffer, uint32_t* pui32Bytes) {
  TQelPlayerBase* p = Player("TQelEditorBase::AudioTrackGetNextData");
  return p ? p->AudioTrackGetNextData(pBuffer, pui32Bytes) : false;
}

void TQelEditorBase::AudioTrackClose() {
  if (TQelPlayerBase* p = Player("TQelEditorBase::AudioTrackClose")) p->AudioTrackClose();
}

void TQelEditorBase::SetAudioMixQuality(bool bHighQuality) {
  if (TQelPlayerBase* p = Player("TQelEditorBase::SetAudioMixQuality")) p->SetAudioMixQuality(bHighQuality);
}
