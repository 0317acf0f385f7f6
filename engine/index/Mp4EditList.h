// Where a track's edit list starts playing its media: the media time of its first edit that is not
// an empty one. AAC encoders put priming samples at the start of a track and an edit list that skips
// them; a player that plays the priming is late by that much.
#pragma once
#include <cstdint>
#include <string>

// The media time (track units) of the first non-empty edit of track ui32TrackId in the MP4 file, 0
// when the track has no edit list or the file cannot be read. Negative times count as 0.
uint64_t ReadTrackEditMediaStart(const std::u16string& strPath, uint32_t ui32TrackId);

// The same from a file's moov payload (the bytes after the moov header).
uint64_t TrackEditMediaStartInMoov(const uint8_t* pMoov, uint64_t ui64Size, uint32_t ui32TrackId);
