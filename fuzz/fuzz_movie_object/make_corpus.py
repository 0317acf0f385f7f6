#!/usr/bin/env python3
# Writes the seed streams of fuzz_movie_object into corpus/ (run once; the files are committed).
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)


def rec(name, value):
    n = name.encode()
    return struct.pack("<I", len(n)) + n + struct.pack("<I", len(value)) + value


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def block(text, units=2560):
    b = text.encode("utf-16-le")
    return (b + b"\0" * (units * 2))[: units * 2]


def head(kind, custom=b"\x01\x02\x03", visible=b"\x01"):
    return [
        ("ObjectType", u32(kind)),
        ("ui32ObjectId", u32(5)),
        ("ui32FirstFrame", u32(10)),
        ("ui32LengthInFrames", u32(20)),
        ("i32Left", u32(-8)),
        ("i32Top", u32(16)),
        ("ui32CustomPropertiesLength", u32(len(custom))),
        ("ucCustomPropertiesData", custom),
        ("ui32Depth", u32(2)),
        ("bVisible", visible),
    ]


image = head(1) + [
    ("Image.wcSourceFileName", block("pic.bmp")),
    ("Image.wcFinalFileName", block("pic.bmp")),
    ("Image.ui32FramesNumber", u32(0)),
    ("Image.ui32FadeInFrames", u32(3)),
    ("Image.ui32FadeOutFrames", u32(4)),
    ("i64UserData", struct.pack("<q", -1)),
]
audio = head(2, custom=b"") + [
    ("AudioTrack.wcFinalFileName", block("tone.wav")),
    ("AudioTrack.bLoopAudio", b"\x01"),
    ("AudioTrack.ui32FadeOutFrames", u32(6)),
    ("wcCustomPropertiesFileName", block("props.bin")),
]
marker = head(3) + [("i64UserData", struct.pack("<q", 42))]


def replace(recs, name, value):
    return [(n, value if n == name else v) for n, v in recs]


def drop(recs, name):
    return [(n, v) for n, v in recs if n != name]


def stream(recs):
    return b"".join(rec(n, v) for n, v in recs)


seeds = {
    "valid_image": stream(image),
    "valid_audio_track": stream(audio),
    "valid_marker": stream(marker),
    "valid_marker_reversed": stream(list(reversed(marker))),
    "valid_marker_repeated_key": stream(marker + [("i32Left", u32(99))]),
    "bad_cut_short": stream(marker)[:-3],
    "bad_missing_depth": stream(drop(marker, "ui32Depth")),
    "bad_visible_four_bytes": stream(replace(marker, "bVisible", u32(1))),
    "bad_custom_length_10241": stream(
        replace(replace(marker, "ui32CustomPropertiesLength", u32(10241)), "ucCustomPropertiesData", b"\0" * 10241)
    ),
    "bad_path_without_terminator": stream(replace(audio, "AudioTrack.wcFinalFileName", block("a" * 2560))),
    "bad_path_dot_dot": stream(replace(audio, "wcCustomPropertiesFileName", block(".."))),
    "bad_path_block_short": stream(replace(audio, "AudioTrack.wcFinalFileName", block("tone.wav", 8))),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
