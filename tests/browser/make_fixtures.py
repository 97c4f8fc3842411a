#!/usr/bin/env python3
"""Pictures for the upload page test, each a case the device decides on,
and the pictures the page makes fit.

    make_fixtures.py DIR           all of them
    make_fixtures.py DIR photo     only the 12-megapixel photograph (the bench's)

Real pictures come from ImageMagick (the orientation tag from exiftool, the
noise from cjpeg); the others are those pictures with a header field
changed, which is all the device's check reads.
"""
import os
import struct
import subprocess
import sys

out = sys.argv[1]
only = sys.argv[2] if len(sys.argv) > 2 else None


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


def marks(width, height):
    """Shapes at uneven places, so that a crop, scale or turn that is off
    shows in the result."""
    w, h = width, height
    return ["-fill", "gold", "-draw", f"circle {w * .3:.0f},{h * .35:.0f} {w * .3 + h * .12:.0f},{h * .35:.0f}",
            "-fill", "black", "-draw", f"rectangle {w * .6:.0f},{h * .6:.0f} {w * .8:.0f},{h * .75:.0f}",
            "-stroke", "white", "-strokewidth", str(max(2, w // 400)),
            "-draw", f"line {w * .05:.0f},{h * .9:.0f} {w * .95:.0f},{h * .1:.0f}"]


def photo(name):
    """A 4000 x 3000 camera picture stand-in: cloud-like colour at every
    scale, sensor grain, two fine man-made textures (bricks, a roof) and
    hard edges: what a poor down-scaling turns into blur or aliasing."""
    subprocess.run(["convert", "-size", "2000x1500", "-seed", "7", "plasma:fractal", "-resize", "4000x3000!",
                    "-attenuate", "0.25", "+noise", "Gaussian",
                    "(", "-size", "600x400", "pattern:bricks", ")", "-geometry", "+2600+400", "-composite",
                    "(", "-size", "500x500", "pattern:left30", ")", "-geometry", "+500+1900", "-composite",
                    *marks(4000, 3000), "-quality", "92", "JPEG:" + path(name)], check=True)


if only == "photo":
    photo("photo_4000x3000.jpg")
    sys.exit(0)

jpeg = convert("full_hd.jpg", "1920x1080", "navy-orange", "JPEG")
bmp = convert("full_hd.bmp", "1920x1080", "darkgreen-khaki", "BMP3", "-type", "truecolor")
convert("tall.jpg", "1920x1200", "purple-white", "JPEG", *marks(1920, 1200))
convert("portrait.jpg", "1080x1920", "teal-white", "JPEG")
convert("progressive.jpg", "1920x1080", "navy-white", "JPEG", *marks(1920, 1080), "-interlace", "JPEG")
convert("picture.png", "1920x1080", "gray-white", "PNG", *marks(1920, 1080))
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

# The pictures the page makes fit (besides tall.jpg, progressive.jpg and
# picture.png above).
photo("photo_4000x3000.jpg")
convert("small.webp", "800x600", "teal-orange", "WEBP", *marks(800, 600), "-quality", "90")

# A phone's portrait: stored turned (4032 x 3024) with orientation 6 ("turn
# 90 degrees clockwise to show"). Upright it is 3024 x 4032, its upper half
# red, its lower half blue.
subprocess.run(["convert", "-size", "3024x2016", "xc:#c81e1e", "-size", "3024x2016", "xc:#1e3cc8", "-append",
                *marks(3024, 4032), "-rotate", "-90", "-quality", "90", "JPEG:" + path("upright_3024x4032.jpg")],
               check=True)
subprocess.run(["exiftool", "-q", "-overwrite_original", "-Orientation#=6", path("upright_3024x4032.jpg")], check=True)

# 1920 x 1080 of full-swing noise in every channel, coded without the
# colour transform: about 12 MB, over the upload limit.
noise = subprocess.run(["convert", "-seed", "11", "-size", "1920x1080", "xc:gray50", "-type", "TrueColor",
                        "-channel", "RGB", "+noise", "Random", "-threshold", "50%", "+channel", "PPM:-"],
                       check=True, capture_output=True).stdout
write("noise.jpg", subprocess.run(["cjpeg", "-quality", "100", "-sample", "1x1", "-rgb"], input=noise, check=True,
                                  capture_output=True).stdout)
