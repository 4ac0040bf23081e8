"""Pictures of windows: the PPM that `import` writes, read pixel by pixel,
and small PNGs fit to commit.

Standard library and ImageMagick's tools; run with Debian's /usr/bin/python3."""

import subprocess


def small_png(source, path, scale=100):
    """The picture `source` written to `path` scaled to scale %, as a PNG of
    at most 64 colours, without metadata: a few KB, fit to commit."""
    subprocess.run(["convert", source, "-strip", "-resize", f"{scale}%", "-dither", "None", "-colors", "64",
                    "PNG8:" + path], check=True)


class Image:
    """A binary PPM (P6, maxval 255) as `import` writes it."""

    def __init__(self, data):
        fields = []
        pos = 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos) + 1
                continue
            end = pos
            while data[end:end + 1] and not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        if fields[0] != b"P6" or fields[3] != b"255":
            raise ValueError("not an 8-bit binary PPM")
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = data[pos + 1:]

    def pixel(self, x, y):
        at = 3 * (y * self.width + x)
        return self.pixels[at:at + 3]
