// The MP4 file library: a handle-based interface over our own box reader and writer.
// Read side: tracks by track id, their sample tables (precomputed at open, every per-sample
// call is O(1)), the H.264 and AAC configuration and the sample data.
// Write side: create a file, clone tracks of an open file into it, append samples, close it
// (moov last); optimise rewrites a finished file with moov before mdat.
//
// Every read call takes a handle from Mp4Read (or Mp4Create: it sees the tracks and samples
// written so far); a null handle, an unknown track id or a sample id outside 1..count gives
// the neutral result (0, false, nullptr) and an error message through the process-wide
// message callback when the handle's verbosity asks for errors. The write calls also report
// a null handle, as an error.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <vector>

struct TMp4File;
using TMp4FileHandle = TMp4File*;
using TMp4TrackId = uint32_t;
using TMp4SampleId = uint32_t;  // 1-based

// Verbosity bits of Mp4Read; all ones reports everything.
constexpr uint32_t MP4_VERBOSE_ERROR = 0x1;
constexpr uint32_t MP4_VERBOSE_WARNING = 0x2;
constexpr uint32_t MP4_VERBOSE_DETAILS = 0x4;  // one line per box read at open
constexpr uint32_t MP4_VERBOSE_ALL = 0xFFFFFFFFu;

// Message levels passed to the callback.
constexpr int MP4_LOG_ERROR = 1;
constexpr int MP4_LOG_WARNING = 2;
constexpr int MP4_LOG_INFO = 3;

// Process-wide message function; library is "mp4". Null restores the default (standard error).
using TMp4MessageCallback = void (*)(int level, const char* library, const char* format, va_list args);
void Mp4SetMessageCallback(TMp4MessageCallback callback);
TMp4MessageCallback Mp4GetMessageCallback();

// ---- file
// Opens and indexes a file by its UTF-8 path. Null on any failure (the reason goes to the
// callback): missing or unreadable file, no moov, a box that overruns its parent or the
// file, inconsistent sample tables, samples outside the file.
TMp4FileHandle Mp4Read(const char* utf8Path, uint32_t verbosity);
// Releases a handle of either kind. A handle from Mp4Create first gets its moov written; the
// result is true when that file is complete: every accepted sample and the moov reached the
// file and it closed without error. For a handle from Mp4Read: true. Null: false.
bool Mp4Close(TMp4FileHandle h);
uint64_t Mp4GetFileSize(TMp4FileHandle h);
uint32_t Mp4GetTimeScale(TMp4FileHandle h);  // mvhd
uint64_t Mp4GetDuration(TMp4FileHandle h);   // mvhd, in the movie time scale

// ---- tracks
uint32_t Mp4GetNumberOfTracks(TMp4FileHandle h);
// Handler type ("vide", "soun", ...), or nullptr when no track has this id.
const char* Mp4GetTrackType(TMp4FileHandle h, TMp4TrackId trackId);
// Four-character code of the first sample entry ("avc1", "mp4a", ...), or nullptr.
const char* Mp4GetTrackMediaDataName(TMp4FileHandle h, TMp4TrackId trackId);
uint32_t Mp4GetTrackTimeScale(TMp4FileHandle h, TMp4TrackId trackId);
uint64_t Mp4GetTrackDuration(TMp4FileHandle h, TMp4TrackId trackId);  // mdhd, track units
uint32_t Mp4GetTrackNumberOfSamples(TMp4FileHandle h, TMp4TrackId trackId);
bool Mp4TrackHasStssBox(TMp4FileHandle h, TMp4TrackId trackId);

// ---- samples (O(1) each)
uint64_t Mp4GetSampleTime(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId);      // decode time
uint64_t Mp4GetSampleDuration(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId);  // track units
int64_t Mp4GetSampleRenderingOffset(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId);  // ctts
uint32_t Mp4GetSampleSize(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId);
// Without a sync-sample table every sample is a sync sample.
bool Mp4GetSampleSync(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId);
uint64_t Mp4GetSampleFileOffset(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId);
uint32_t Mp4GetTrackMaxSampleSize(TMp4FileHandle h, TMp4TrackId trackId);
// Reads the whole sample; false (out emptied) when it cannot be read completely.
bool Mp4ReadSample(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId, std::vector<uint8_t>& out);
// Reads into a caller's buffer of at least the sample's size; *bytesRead is the sample size on success.
bool Mp4ReadSampleInto(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId, uint8_t* buffer,
                       uint32_t bufferSize, uint32_t* bytesRead);

// ---- video
uint16_t Mp4GetTrackVideoWidth(TMp4FileHandle h, TMp4TrackId trackId);   // sample entry
uint16_t Mp4GetTrackVideoHeight(TMp4FileHandle h, TMp4TrackId trackId);  // sample entry
double Mp4GetTrackVideoFrameRate(TMp4FileHandle h, TMp4TrackId trackId);  // samples / (mdhd duration in s)
// Copies of the avcC parameter sets, in file order. False without an avcC box.
bool Mp4GetTrackH264SeqPictHeaders(TMp4FileHandle h, TMp4TrackId trackId, std::vector<std::vector<uint8_t>>& sps,
                                   std::vector<std::vector<uint8_t>>& pps);
// Bytes of each NAL unit's length prefix (1 to 4). False without an avcC box.
bool Mp4GetTrackH264LengthSize(TMp4FileHandle h, TMp4TrackId trackId, uint32_t* lengthSize);

// ---- audio
// objectTypeIndication of the esds decoder configuration; 0 without esds.
uint8_t Mp4GetTrackEsdsObjectTypeId(TMp4FileHandle h, TMp4TrackId trackId);
// MPEG-4 audio object type of the AudioSpecificConfig when the object type is 0x40; else 0.
uint8_t Mp4GetTrackAudioMpeg4Type(TMp4FileHandle h, TMp4TrackId trackId);
// Copy of the decoder-specific info (the AudioSpecificConfig). False when there is none.
bool Mp4GetTrackESConfiguration(TMp4FileHandle h, TMp4TrackId trackId, std::vector<uint8_t>& config);
// Integer fields by name; known names: "mdia.minf.stbl.stsd.mp4a.soundVersion", ".channels",
// ".sampleSize", ".timeScale" (the sample entry's rate, integer part), "mdia.mdhd.timeScale",
// "mdia.mdhd.duration", "tkhd.trackId". False for an unknown name or a missing box.
bool Mp4GetTrackIntegerProperty(TMp4FileHandle h, TMp4TrackId trackId, const char* name, uint64_t* value);

// ---- writing
// Creates the file (replacing one that exists) by its UTF-8 path for writing. Null on failure
// (no path, a missing folder, no permission), with the reason through the callback when the
// verbosity asks for errors. The movie time scale is 1000.
TMp4FileHandle Mp4Create(const char* utf8Path, uint32_t verbosity);

// Adds a track to dst that copies src's track srcTrackId: its tkhd (with the new id), mdhd,
// hdlr, media header (vmhd, smhd, ...), dinf and stsd, without samples and without an edit
// list. Returns the new track's id, given by dst in order of cloning (1, 2, ...), or 0 when
// refused: dst not from Mp4Create, a null src, an unknown track, a track without a sample
// description or with time scale 0. Samples must be written under the returned id.
TMp4TrackId Mp4CloneTrack(TMp4FileHandle dst, TMp4FileHandle src, TMp4TrackId srcTrackId);

// Appends a sample of size bytes to track trackId of dst: duration in track units (below
// 2^32), renderingOffset the composition offset in track units (a 32-bit signed value),
// isSync whether it is a sync sample. The sample's time is the sum of the durations before it.
// False, with a message, when refused (null or read handle, unknown track id such as 0 or
// all ones, null bytes with size > 0, a duration or offset out of range) or when the file
// could not be written; after a write failure every later sample is refused and Mp4Close
// reports the file incomplete. A refused call leaves the file as it was.
bool Mp4WriteSample(TMp4FileHandle dst, TMp4TrackId trackId, const uint8_t* bytes, uint32_t size,
                    uint64_t duration, int64_t renderingOffset, bool isSync);

// Rewrites the MP4 file srcPath into dstPath as ftyp, moov, mdat: the source's chunks
// unchanged, ordered by start time; the moov keeps every box (edit lists, udta, ...) with only
// the chunk offsets rewritten (co64 where needed). The result goes to a temporary file beside
// dstPath that replaces dstPath only when complete, so srcPath may equal dstPath and a failure
// leaves an existing dstPath as it was. True only when complete. Fragmented files are refused.
bool Mp4Optimize(const char* srcUtf8Path, const char* dstUtf8Path, uint32_t verbosity = MP4_VERBOSE_ERROR);
