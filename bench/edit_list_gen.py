"""Writes a generated edit list of about the given size in MiB to standard output:
fcp7 (a Final Cut Pro 7 sequence of clip items, one element a line, indented with tabs as
editors export them), fcpxml (resources of assets), dense (empty elements only: the most
elements a byte can buy) or mixed (a text run before each empty element: the most nodes a "<"
can buy)."""

import sys

kind, mib = sys.argv[1], int(sys.argv[2])
limit = mib << 20
out = sys.stdout
written = 0


def put(text):
    global written
    out.write(text)
    written += len(text)


if kind == "fcp7":
    put('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE xmeml>\n<xmeml version="5">\n'
        "\t<sequence>\n\t\t<name>Cut</name>\n\t\t<media>\n\t\t\t<video>\n\t\t\t\t<track>\n")
    i = 0
    while written < limit:
        t = "\t" * 5
        put("%s<clipitem id=\"clip-%d\">\n" % (t, i)
            + "".join("%s\t<%s>%s</%s>\n" % (t, k, v, k) for k, v in (
                ("name", "Shot %d" % i), ("duration", "120"), ("start", str(i * 120)),
                ("end", str(i * 120 + 120)), ("in", "0"), ("out", "120")))
            + "%s\t<file id=\"file-%d\">\n" % (t, i)
            + "%s\t\t<name>Shot_%d.mov</name>\n" % (t, i)
            + "%s\t\t<pathurl>file://localhost/Volumes/Media/Day%%20%d/Shot_%d.mov</pathurl>\n"
            % (t, i % 30, i)
            + "%s\t\t<duration>120</duration>\n" % t
            + "%s\t\t<rate>\n%s\t\t\t<timebase>24</timebase>\n%s\t\t\t<ntsc>FALSE</ntsc>\n"
              "%s\t\t</rate>\n" % (t, t, t, t)
            + "%s\t</file>\n%s</clipitem>\n" % (t, t))
        i += 1
    put("\t\t\t\t</track>\n\t\t\t</video>\n\t\t</media>\n\t</sequence>\n</xmeml>\n")
elif kind == "fcpxml":
    put('<?xml version="1.0" encoding="UTF-8"?>\n<fcpxml version="1.10"><resources>\n')
    i = 0
    while written < limit:
        put('<asset id="r%d" name="Shot %d" start="0s" duration="5s" hasVideo="1" '
            'format="r1"><media-rep kind="original-media" '
            'src="file:///Volumes/Media/Day%%20%d/Shot_%d.mov"/></asset>\n'
            % (i, i, i % 30, i))
        i += 1
    put("</resources></fcpxml>\n")
else:
    put("<xmeml>")
    chunk = ("<a/>" if kind == "dense" else "x<a/>") * 16384
    while written < limit:
        put(chunk)
    put("</xmeml>\n")
