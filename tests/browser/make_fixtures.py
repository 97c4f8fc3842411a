#!/usr/bin/env python3
"""Pictures for the upload page test, each a case the device decides on.

    make_fixtures.py DIR

Real pictures come from ImageMagick; the others are those pictures with a
header field changed, which is all the device's check reads.
"""
import os
import struct
import subprocess
import sys

out = sys.argv[1]


def path(name):
    return os.path.join(out, name)


def convert(name, size, gradient, fmt, *options):
    subprocess.run(["convert", "-size", size, "gradient:" + gradient, *options, fmt + ":" + path(name)],
                   check=True)
    with open(path(name), "rb") as f:
        return f.read()


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


def patched(data, offset, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


jpeg = convert("full_hd.jpg", "1920x1080", "navy-orange", "JPEG")
bmp = convert("full_hd.bmp", "1920x1080", "darkgreen-khaki", "BMP3", "-type", "truecolor")
convert("tall.jpg", "1920x1200", "purple-white", "JPEG")
convert("portrait.jpg", "1080x1920", "teal-white", "JPEG")
convert("progressive.jpg", "1920x1080", "navy-white", "JPEG", "-interlace", "JPEG")
convert("picture.png", "1920x1080", "gray-white", "PNG")
thumb = convert("thumb-small.jpg", "160x90", "red-blue", "JPEG")
os.remove(path("thumb-small.jpg"))

# A 1920x1080 JPEG carrying a small thumbnail ahead of its own frame header
# (in an application segment, as cameras store one): judged by the
# thumbnail's frame header, which comes first.
payload = b"Exif\0\0" + thumb
write("with_thumbnail.jpg", jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + jpeg[2:])
# No image start, but a 1920x1080 frame header: taken by its name's type.
write("no_image_start.jpg", b"\0\0" + jpeg[2:])
# A JPEG named .bmp: the page names the part by the file's first bytes.
write("jpeg_named.bmp", jpeg)

write("top_down.bmp", patched(bmp, 22, "<i", -1080))
write("header_1920x1200.bmp", patched(bmp, 22, "<i", 1200))
# File-size field: smaller than the file (stored cut), beyond the file,
# below the header the check has read.
write("size_field_short.bmp", patched(bmp, 2, "<i", 100000))
write("size_field_beyond.bmp", patched(bmp, 2, "<i", len(bmp) + 100000))
write("size_field_tiny.bmp", patched(bmp, 2, "<i", 20))
# A correct header, but more than the device's body limit.
write("oversized.bmp", patched(bmp + b"\0" * (11000000 - len(bmp)), 2, "<i", 11000000))
write("empty.bmp", b"")
write("notes.txt", b"not a picture at all\n")
