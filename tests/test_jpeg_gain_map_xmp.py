"""A JPEG whose gain map (or other picture its MPF index lists) is left out keeps XMP
that agrees with the file written: the container directory loses the items of what was
left out and measures the primary's padding again, the gain map's properties go, a
video kept at the end stays where its lengths (from the end of the file) say, and the
rest of the packet stays byte for byte. Files are made as phones lay them out: the
primary with its XMP and MPF index, the gain map, then the video."""

from __future__ import annotations

import hashlib
import io
import json
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import pictures as P
from test_files_faults import tool
from test_jpeg_mpo import EXIF, ISO_GAIN_MAP, UNDEFINED, camera_mpo, jpeg, segment
from varnelle_cli import jpeg_segments

pytestmark = pytest.mark.skipif(shutil.which("exiftool") is None, reason="exiftool is not installed")

XMP_SIGNATURE = b"http://ns.adobe.com/xap/1.0/\0"
EXTENDED_SIGNATURE = b"http://ns.adobe.com/xmp/extension/\0"

# The bundled portrait faded like an old print: the tool fixes it.
PRINT = np.ascontiguousarray(P.fade(P.hopper(), "warm")[::2, ::2])
GAIN_MAP_XMP = segment(0xE1, XMP_SIGNATURE + (
    b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
    b'<rdf:Description rdf:about="" xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/" hdrgm:Version="1.0"'
    b' hdrgm:GainMapMin="0" hdrgm:GainMapMax="2.3" hdrgm:Gamma="1" hdrgm:OffsetSDR="0" hdrgm:OffsetHDR="0"'
    b' hdrgm:HDRCapacityMin="0" hdrgm:HDRCapacityMax="2.3" hdrgm:BaseRenditionIsHDR="False"/>'
    b"</rdf:RDF></x:xmpmeta>"
))
GAIN_MAP = jpeg(np.ascontiguousarray(P.hopper()[::8, ::8]), GAIN_MAP_XMP, quality=80)
VIDEO = b"\0\0\0\x18ftypmp42\0\0\0\0mp42isom" + bytes(range(256)) * 40
GAP = b"\0" * 16  # what a writer may leave between the gain map and the video

HEAD = (
    '<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Adobe XMP Core 5.1.2">\n'
    ' <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">\n'
    '  <rdf:Description rdf:about=""\n'
    '    xmlns:dc="http://purl.org/dc/elements/1.1/"'
)
TITLE = '>\n   <dc:title><rdf:Alt><rdf:li xml:lang="x-default">Archive print 1931/7</rdf:li></rdf:Alt></dc:title>'
TAIL = "\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>"
NS = {
    "hdrgm-ns": '\n    xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/"',
    "apple-ns": '\n    xmlns:HDRGainMap="http://ns.apple.com/HDRGainMap/1.0/"',
    "camera-ns": '\n    xmlns:GCamera="http://ns.google.com/photos/1.0/camera/"',
    "container-ns": '\n    xmlns:Container="http://ns.google.com/photos/1.0/container/"'
                    '\n    xmlns:Item="http://ns.google.com/photos/1.0/container/item/"',
}
PROPERTIES = {
    "hdrgm": '\n   hdrgm:Version="1.0"',
    "apple": '\n   HDRGainMap:HDRGainMapVersion="65536"',
    "motion": '\n   GCamera:MotionPhoto="1"\n   GCamera:MotionPhotoVersion="1"'
              '\n   GCamera:MotionPhotoPresentationTimestampUs="966000"',
    "micro": '\n   GCamera:MicroVideo="1"\n   GCamera:MicroVideoVersion="1"\n   GCamera:MicroVideoOffset="{micro}"'
             '\n   GCamera:MicroVideoPresentationTimestampUs="500000"',
}


def li(body: str) -> str:
    return f'\n     <rdf:li rdf:parseType="Resource">\n      {body}\n     </rdf:li>'


ITEMS = {
    "primary": li('<Container:Item Item:Semantic="Primary"{pad} Item:Mime="image/jpeg"/>'),
    "primary-elements": li('<Container:Item rdf:parseType="Resource"><Item:Semantic>Primary</Item:Semantic>'
                           "<Item:Mime>image/jpeg</Item:Mime></Container:Item>"),
    "primary-elements-padded": li('<Container:Item rdf:parseType="Resource"><Item:Semantic>Primary</Item:Semantic>'
                                  "<Item:Padding>{pad_element}</Item:Padding></Container:Item>"),
    "gain": li('<Container:Item Item:Semantic="GainMap" Item:Mime="image/jpeg" Item:Length="{gain}"{gain_pad}/>'),
    # The same item with its fields as elements, as other XMP writers put them.
    "gain-elements": li('<Container:Item rdf:parseType="Resource"><Item:Semantic>GainMap</Item:Semantic>'
                        "<Item:Mime>image/jpeg</Item:Mime><Item:Length>{gain}</Item:Length></Container:Item>"),
    "video": li('<Container:Item Item:Semantic="MotionPhoto" Item:Mime="video/mp4" Item:Length="{video}"/>'),
}


def packet(keys: list[str], **values: object) -> bytes:
    """The primary's XMP: the namespaces, properties and directory items named."""
    out = HEAD + "".join(NS[k] for k in NS if k in keys) + "".join(PROPERTIES[k] for k in PROPERTIES if k in keys)
    out += TITLE
    items = [ITEMS[k] for k in ITEMS if k in keys]
    if items:
        out += "\n   <Container:Directory>\n    <rdf:Seq>" + "".join(items)
        out += "\n    </rdf:Seq>\n   </Container:Directory>"
    fields = {"pad": ' Item:Padding="0"', "pad_element": 0, "gain": len(GAIN_MAP), "gain_pad": "", "video": len(VIDEO),
              "micro": len(VIDEO), **values}
    return (out + TAIL).format(**fields).encode()


def phone_file(xmp: bytes, after: bytes, iso: bool = False, index: bool = True, extended: bytes = b"") -> bytes:
    """The primary with its EXIF, ``xmp``, an MPF index listing the gain map, the gain map,
    then ``after``; without ``index``, an index that cannot be read."""
    header = EXIF + (ISO_GAIN_MAP if iso else b"") + segment(0xE1, XMP_SIGNATURE + xmp) + extended
    data = camera_mpo(jpeg(PRINT, header), [(UNDEFINED, GAIN_MAP)], after=after)
    if not index:
        data = data.replace(b"MPF\0MM\0*", b"MPF\0MM\0+", 1)
    return data


def xmp_of(data: bytes) -> list[bytes]:
    header = jpeg_segments.read_header(io.BytesIO(data))
    return [s[4 + len(XMP_SIGNATURE) :] for s in header.segments if s[4:].startswith(XMP_SIGNATURE)]


def exiftool_json(path: Path) -> dict:
    done = subprocess.run(["exiftool", "-j", "-n", "-struct", "-G1", "-a", str(path)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)[0]


def followed(path: Path) -> list[tuple[str, bytes]]:
    """Each item of the directory exiftool reads, with the bytes a reader takes for it:
    the secondary items from the end of the file, the primary's padding after its picture."""
    data = path.read_bytes()
    directory = exiftool_json(path).get("XMP-Container:Directory", [])
    items = [d["Item"] for d in directory]
    out: list[tuple[str, bytes]] = []
    pos = len(data)
    for item in reversed(items[1:]):
        start = pos - item.get("Padding", 0) - item["Length"]
        out.insert(0, (item["Semantic"], data[start : start + item["Length"]]))
        pos = start
    if items:
        end = jpeg_segments.read_stream(io.BytesIO(data)).end or len(data)
        assert end + items[0].get("Padding", 0) == pos, "the primary's padding does not reach the first item"
        out.insert(0, (items[0]["Semantic"], data[:end]))
    return out


# Each: the packet's parts (and values other than the file's), what follows the gain map,
# whether the index can be read, the parts the written packet keeps (and values it now
# holds), the items a reader then finds, and what the note names.
ALL_ULTRA_HDR = ["hdrgm-ns", "container-ns", "hdrgm", "primary", "gain"]
MOTION = ["hdrgm-ns", "camera-ns", "container-ns", "hdrgm", "motion", "primary", "gain", "video"]
MOTION_KEPT = ["camera-ns", "container-ns", "motion", "primary", "video"]
GAIN_MAP_PADDED = {"gain_pad": ' Item:Padding="16"'}
CASES = [
    pytest.param(ALL_ULTRA_HDR, {}, b"", True, [], {}, [], "Container:Directory; hdrgm:Version", id="ultra-hdr"),
    pytest.param(MOTION, {}, VIDEO, True, MOTION_KEPT, {}, ["Primary", "MotionPhoto"],
                 "its GainMap item; hdrgm:Version", id="ultra-hdr-motion-photo"),
    # The gain map says what lies after it; the primary now reaches over it to the video.
    pytest.param(MOTION, GAIN_MAP_PADDED, GAP + VIDEO, True, MOTION_KEPT, {"pad": ' Item:Padding="16"'},
                 ["Primary", "MotionPhoto"], "its GainMap item; hdrgm:Version; the primary's Item:Padding set to 16",
                 id="gap-before-video"),
    pytest.param(MOTION, {**GAIN_MAP_PADDED, "pad": ""}, GAP + VIDEO, True, MOTION_KEPT, {"pad": ' Item:Padding="16"'},
                 ["Primary", "MotionPhoto"], "its GainMap item; hdrgm:Version; the primary's Item:Padding set to 16",
                 id="primary-padding-written"),
    pytest.param(["hdrgm-ns", "camera-ns", "container-ns", "hdrgm", "motion", "primary", "gain-elements", "video"],
                 {}, VIDEO, True, MOTION_KEPT, {}, ["Primary", "MotionPhoto"], "its GainMap item; hdrgm:Version",
                 id="items-as-elements"),
    # Nothing after the picture is kept when the index cannot be read: the video goes too.
    pytest.param(MOTION, {}, VIDEO, False, [], {}, [],
                 "Container:Directory; hdrgm:Version; GCamera:MotionPhoto and 2 more GCamera: properties)",
                 id="index-unreadable-video-gone"),
    pytest.param(["hdrgm-ns", "camera-ns", "hdrgm", "micro"], {}, VIDEO, True, ["camera-ns", "micro"], {}, [],
                 "hdrgm:Version", id="micro-video-kept"),
    pytest.param(["hdrgm-ns", "camera-ns", "hdrgm", "micro"], {}, VIDEO, False, [], {}, [],
                 "hdrgm:Version; GCamera:MicroVideo and 3 more GCamera: properties)", id="micro-video-gone"),
    pytest.param(["apple-ns", "apple"], {}, b"", True, [], {}, [], "HDRGainMap:HDRGainMapVersion", id="apple-primary"),
    pytest.param(["hdrgm-ns", "camera-ns", "container-ns", "hdrgm", "motion", "primary-elements-padded", "gain",
                  "video"], GAIN_MAP_PADDED, GAP + VIDEO, True,
                 ["camera-ns", "container-ns", "motion", "primary-elements-padded", "video"], {"pad_element": 16},
                 ["Primary", "MotionPhoto"], "its GainMap item; hdrgm:Version; the primary's Item:Padding set to 16",
                 id="primary-padding-as-element"),
    # A padding the primary now needs and has no attribute to be written beside.
    pytest.param(["hdrgm-ns", "camera-ns", "container-ns", "hdrgm", "motion", "primary-elements", "gain", "video"],
                 GAIN_MAP_PADDED, GAP + VIDEO, True, ["camera-ns", "motion"], {}, [],
                 "Container:Directory (its primary's padding cannot be written); hdrgm:Version",
                 id="primary-as-elements-needing-padding"),
    # A directory that does not fit the file is not trusted for anything kept.
    pytest.param(MOTION, {"gain": len(GAIN_MAP) + 5}, VIDEO, True, ["camera-ns", "motion"], {}, [],
                 "Container:Directory (its items do not match the file's pictures); hdrgm:Version",
                 id="directory-off-by-five"),
]


@pytest.mark.parametrize("parts, given, after, index, stays, values, found, named", CASES)
def test_the_xmp_kept_agrees_with_the_file_written(tmp_path: Path, parts, given, after, index, stays, values, found,
                                                   named):
    src = tmp_path / "print.jpg"
    src.write_bytes(phone_file(packet(parts, **given), after, iso="hdrgm" in parts, index=index))

    done = tool(src, "-o", tmp_path / "out", "-v")

    assert done.returncode == 0 and "1 fixed" in done.stdout, done.stderr
    out = tmp_path / "out" / "print.jpg"
    assert xmp_of(out.read_bytes()) == [packet(stays, **values)]  # all else byte for byte
    assert f"the XMP of what was left out ({named}" in done.stdout
    items = followed(out)
    assert [s for s, _ in items] == found
    video = dict(items).get("MotionPhoto")
    assert video is None or video == VIDEO
    shown = exiftool_json(out)
    assert shown["XMP-dc:Title"] == "Archive print 1931/7"
    assert not [k for k in shown if "hdrgm" in k or "HDRGainMap" in k or k.startswith("MP")]
    assert not jpeg_segments.holds_mpf(jpeg_segments.read_header(io.BytesIO(out.read_bytes())))
    assert b"urn:iso:std:iso:ts:21496:-1" not in out.read_bytes()
    assert "ExifTool:Warning" not in shown, shown["ExifTool:Warning"]
    if "micro" in stays:
        # The older Motion Photo locates its video from the end too: still right.
        embedded = subprocess.run(["exiftool", "-b", "-ee", "-EmbeddedVideo", str(out)],
                                  capture_output=True, check=True)
        assert embedded.stdout == VIDEO


def test_a_motion_photo_without_an_index_keeps_its_xmp_byte_for_byte(tmp_path: Path):
    # Nothing after the picture is left out: nothing in its XMP is stale.
    xmp = packet(["camera-ns", "container-ns", "motion", "primary", "video"])
    src = tmp_path / "print.jpg"
    src.write_bytes(jpeg(PRINT, EXIF + segment(0xE1, XMP_SIGNATURE + xmp)) + VIDEO)

    done = tool(src, "-o", tmp_path / "out")

    assert done.returncode == 0 and "1 fixed" in done.stdout, done.stderr
    out = tmp_path / "out" / "print.jpg"
    assert xmp_of(out.read_bytes()) == [xmp]
    assert [s for s, _ in followed(out)] == ["Primary", "MotionPhoto"] and dict(followed(out))["MotionPhoto"] == VIDEO


BROKEN_WITH_DIRECTORY = packet(MOTION).replace(b"</dc:title>", b"</dc:titel>")
BROKEN_OTHERWISE = packet([]).replace(b"</dc:title>", b"</dc:titel>")


@pytest.mark.parametrize("xmp, kept, note", [
    pytest.param(BROKEN_WITH_DIRECTORY, False,
                 f"the XMP packet ({len(BROKEN_WITH_DIRECTORY)} bytes), which speaks of the pictures left out"
                 " but cannot be parsed to take them out of it", id="speaks-of-the-gain-map"),
    pytest.param(BROKEN_OTHERWISE, True, None, id="speaks-of-nothing-left-out"),
    # XMP has no document type; one could make its entities say anything.
    pytest.param(b'<!DOCTYPE x:xmpmeta [<!ENTITY length "1">]>' + packet(MOTION), False,
                 "which speaks of the pictures left out but cannot be parsed", id="document-type"),
    # A prefix no namespace is declared for.
    pytest.param(packet(MOTION).replace(b'\n    xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/"', b""), False,
                 "which speaks of the pictures left out but cannot be parsed", id="undeclared-prefix"),
])
def test_an_xmp_packet_that_cannot_be_parsed(tmp_path: Path, xmp, kept, note):
    src = tmp_path / "print.jpg"
    src.write_bytes(phone_file(xmp, VIDEO))

    done = tool(src, "-o", tmp_path / "out")

    assert done.returncode == 0 and "1 fixed" in done.stdout, done.stderr
    written = (tmp_path / "out" / "print.jpg").read_bytes()
    assert xmp_of(written) == ([xmp] if kept else [])
    assert (note in done.stdout) if note else ("XMP" not in done.stdout)
    assert written.endswith(VIDEO) and written.count(b"Archive Camera") == 1  # the rest of the header stays


def extended_segments(data: bytes, guid: str, chunk: int) -> bytes:
    return b"".join(
        segment(0xE1, EXTENDED_SIGNATURE + guid.encode() + struct.pack(">II", len(data), at) + data[at : at + chunk])
        for at in range(0, len(data), chunk)
    )


def extended_of(data: bytes) -> tuple[set[bytes], bytes]:
    """The GUIDs of a file's extended XMP segments, and its packet put together."""
    header = jpeg_segments.read_header(io.BytesIO(data))
    parts = [s[4 + len(EXTENDED_SIGNATURE) :] for s in header.segments if s[4:].startswith(EXTENDED_SIGNATURE)]
    pieces = sorted((struct.unpack(">I", p[36:40])[0], p[40:]) for p in parts)
    return {p[:32] for p in parts}, b"".join(p for _, p in pieces)


def test_a_directory_in_the_extended_xmp_is_edited_and_its_guid_follows(tmp_path: Path):
    # Ultra HDR writers put the directory in the main packet; a file edited elsewhere may
    # hold it in the extended one, in pieces: the tool edits it there and names its new digest.
    ext = packet(["container-ns", "primary", "gain", "video"]).replace(b"<dc:title>", b"<dc:description>").replace(
        b"</dc:title>", b"</dc:description>")
    ext += b" " * 3000  # more than one piece
    guid = hashlib.md5(ext).hexdigest().upper()
    main = (HEAD + NS["hdrgm-ns"] + '\n    xmlns:xmpNote="http://ns.adobe.com/xmp/note/"' + PROPERTIES["hdrgm"]
            + f'\n   xmpNote:HasExtendedXMP="{guid}"' + TITLE + TAIL).encode()
    src = tmp_path / "print.jpg"
    src.write_bytes(phone_file(main, VIDEO, extended=extended_segments(ext, guid, 1000)))

    done = tool(src, "-o", tmp_path / "out", "-v")

    assert done.returncode == 0 and "1 fixed" in done.stdout, done.stderr
    written = (tmp_path / "out" / "print.jpg").read_bytes()
    guids, joined = extended_of(written)
    expected = ext.replace(ITEMS["gain"].format(gain=len(GAIN_MAP), gain_pad="").encode(), b"")
    assert joined == expected
    digest = hashlib.md5(joined).hexdigest().upper()
    assert guids == {digest.encode()}
    [kept] = xmp_of(written)
    assert kept == (HEAD + '\n    xmlns:xmpNote="http://ns.adobe.com/xmp/note/"'
                    + f'\n   xmpNote:HasExtendedXMP="{digest}"' + TITLE + TAIL).encode()
    assert "the extended XMP of what was left out (its GainMap item)" in done.stdout
    # exiftool reads the extended packet only under the digest the main one names.
    out = tmp_path / "out" / "print.jpg"
    assert [s for s, _ in followed(out)] == ["Primary", "MotionPhoto"]
    assert dict(followed(out))["MotionPhoto"] == VIDEO


BROKEN_EXTENDED = packet(["container-ns", "primary", "gain", "video"]).replace(b"</rdf:Seq>", b"</rdf:Bag>")


@pytest.mark.parametrize("ext, kept", [
    # Its directory cannot be taken out of it: the packet goes, and the main one no longer names it.
    pytest.param(BROKEN_EXTENDED, False, id="speaks-of-the-gain-map"),
    pytest.param(packet([]).replace(b"</dc:title>", b"</dc:titel>"), True, id="speaks-of-nothing-left-out"),
])
def test_an_extended_xmp_that_cannot_be_parsed(tmp_path: Path, ext, kept):
    guid = hashlib.md5(ext).hexdigest().upper()
    main = (HEAD + '\n    xmlns:xmpNote="http://ns.adobe.com/xmp/note/"' + f'\n   xmpNote:HasExtendedXMP="{guid}"'
            + TITLE + TAIL).encode()
    src = tmp_path / "print.jpg"
    src.write_bytes(phone_file(main, VIDEO, extended=extended_segments(ext, guid, 400)))

    done = tool(src, "-o", tmp_path / "out")

    assert done.returncode == 0 and "1 fixed" in done.stdout, done.stderr
    written = (tmp_path / "out" / "print.jpg").read_bytes()
    assert extended_of(written) == (({guid.encode()}, ext) if kept else (set(), b""))
    assert xmp_of(written) == [main if kept else (HEAD + TITLE + TAIL).encode()]
    note = f"the extended XMP ({len(ext)} bytes), which speaks of the pictures left out but cannot be parsed"
    assert (note in done.stdout) != kept
    assert ("the XMP of what was left out (xmpNote:HasExtendedXMP)" in done.stdout) != kept
    assert written.endswith(VIDEO)


# Hostile or broken packets, each the smallest that showed a fault: the tool must neither
# fail nor write a directory that sends readers to the wrong bytes.
NESTED = b"<dc:x>" * 3000 + b"</dc:x>" * 3000 + b"\n  </rdf:Description>"
EXTENDED_DIRECTORY = packet(["container-ns", "primary", "gain", "video"])
EXTENDED_GUID = hashlib.md5(EXTENDED_DIRECTORY).hexdigest().upper()
NOTE_NS = '\n    xmlns:xmpNote="http://ns.adobe.com/xmp/note/"'
NAMED_BY_ELEMENT = (HEAD + NOTE_NS + TITLE + f"\n   <xmpNote:HasExtendedXMP>{EXTENDED_GUID}</xmpNote:HasExtendedXMP>"
                    + TAIL).encode()
NAMED_BY_ATTRIBUTE = (HEAD + NOTE_NS + f'\n   xmpNote:HasExtendedXMP="{EXTENDED_GUID}"' + TITLE + TAIL).encode()
ITEMS_NS = b'\n    xmlns:Item="http://ns.google.com/photos/1.0/container/item/"'
GONE = "which speaks of the pictures left out but cannot be parsed to take them out of it"
UNMATCHED = "Container:Directory (its items do not match the file's pictures)"


def other_digits(text: str) -> str:
    return text.translate({ord(d): chr(0x660 + int(d)) for d in "0123456789"})  # Arabic-Indic


# Each: the primary's packet, its extended segments, what follows the gain map, the
# packet written (None: none), the items a reader finds, and what the note says.
HOSTILE = [
    # The declaration named an encoding Python does not know: the tool failed with its words.
    pytest.param(b'<?xml version="1.0" encoding="bogus"?>' + packet(MOTION), b"", VIDEO,
                 b'<?xml version="1.0" encoding="bogus"?>' + packet(MOTION_KEPT), ["Primary", "MotionPhoto"],
                 "its GainMap item", id="unknown-encoding-declared"),
    # Thousands of nested elements: the tool failed (recursion too deep).
    pytest.param(packet(MOTION).replace(b"\n  </rdf:Description>", NESTED), b"", VIDEO,
                 packet(MOTION_KEPT).replace(b"\n  </rdf:Description>", NESTED), ["Primary", "MotionPhoto"],
                 "its GainMap item", id="nested-3000-deep"),
    # An extended segment cut short before its lengths: the tool failed (struct.error).
    pytest.param(NAMED_BY_ATTRIBUTE,
                 segment(0xE1, EXTENDED_SIGNATURE + EXTENDED_GUID.encode())
                 + extended_segments(EXTENDED_DIRECTORY, EXTENDED_GUID, 65000), VIDEO,
                 (HEAD + TITLE + TAIL).encode(), [], "whose pieces do not fit together",
                 id="extended-cut-short"),
    # A UTF-16 packet was kept as it was, its directory pointing at the gain map left out.
    pytest.param(packet(MOTION).decode().encode("utf-16"), b"", VIDEO, None, [], f"the XMP packet ({{}} bytes), {GONE}",
                 id="utf-16-packet"),
    # An item whose element is in the gain map's namespace: the gain map's properties
    # were taken out of the directory kept, leaving the video's item empty.
    pytest.param(packet(MOTION).replace(b'<Container:Item Item:Semantic="MotionPhoto"',
                                        b'<Container:Item xmlns:Container="http://ns.adobe.com/hdr-gain-map/1.0/"'
                                        b' Item:Semantic="MotionPhoto"'),
                 b"", VIDEO, packet(["camera-ns", "motion"]), [], UNMATCHED, id="item-in-the-gain-map-namespace"),
    # The primary's padding given twice under two prefixes: one was measured again, the
    # other kept saying 0.
    pytest.param(packet(MOTION, **GAIN_MAP_PADDED).replace(ITEMS_NS, ITEMS_NS + ITEMS_NS.replace(b"Item=", b"Itemx="))
                 .replace(b'Item:Padding="0"', b'Item:Padding="0" Itemx:Padding="0"'), b"", GAP + VIDEO,
                 packet(["camera-ns", "motion"]).replace(ITEMS_NS, ITEMS_NS + ITEMS_NS.replace(b"Item=", b"Itemx=")),
                 [], UNMATCHED, id="padding-under-two-prefixes"),
    # A gain map's attribute right after the primary's Item:Semantic: the padding written
    # there was lost with it, the video now 16 bytes after the picture.
    pytest.param(packet(MOTION, **{**GAIN_MAP_PADDED, "pad": ' hdrgm:Version="1.0"'}), b"", GAP + VIDEO,
                 packet(MOTION_KEPT, pad=' Item:Padding="16"'), ["Primary", "MotionPhoto"],
                 "the primary's Item:Padding set to 16", id="padding-beside-a-gain-map-attribute"),
    # The extended packet named by an element, not an attribute: its directory was kept
    # as it was, pointing at the gain map left out.
    pytest.param(NAMED_BY_ELEMENT, extended_segments(EXTENDED_DIRECTORY, EXTENDED_GUID, 1000), VIDEO,
                 "edited", ["Primary", "MotionPhoto"], "the extended XMP of what was left out (its GainMap item)",
                 id="extended-named-by-an-element"),
    # The packet naming the extended one cannot be parsed (and speaks of nothing left
    # out): the extended one was kept as it was, and exiftool still followed its directory.
    pytest.param(NAMED_BY_ATTRIBUTE.replace(b"</dc:title>", b"</dc:titel>"),
                 extended_segments(EXTENDED_DIRECTORY, EXTENDED_GUID, 1000), VIDEO,
                 NAMED_BY_ATTRIBUTE.replace(b"</dc:title>", b"</dc:titel>"), [],
                 "the extended XMP (2 segments), which speaks of the pictures left out but is named by no XMP packet"
                 " that can be parsed", id="extended-named-by-a-broken-packet"),
    # A directory placing the gain map inside the video kept, and gone for want of a
    # primary's padding: the gain map's properties stayed, saying a gain map can be found.
    pytest.param(packet(["hdrgm-ns", "camera-ns", "container-ns", "hdrgm", "motion", "primary-elements", "gain",
                         "video"], video=5, **GAIN_MAP_PADDED), b"", VIDEO, packet(["camera-ns", "motion"]), [],
                 "Container:Directory (its primary's padding cannot be written); hdrgm:Version",
                 id="gain-map-kept-without-a-directory"),
    # Digits other than ASCII ones, which int() reads and readers do not: the directory
    # was trusted and kept with a length no reader reads.
    pytest.param(packet(MOTION).replace(f'Item:Length="{len(VIDEO)}"'.encode(),
                                        f'Item:Length="{other_digits(str(len(VIDEO)))}"'.encode()),
                 b"", VIDEO, packet(["camera-ns", "motion"]), [], UNMATCHED, id="length-in-other-digits"),
]


@pytest.mark.parametrize("xmp, extended, after, written, found, note", HOSTILE)
def test_a_hostile_packet_is_handled_and_no_directory_misleads(tmp_path: Path, xmp, extended, after, written, found,
                                                               note):
    src = tmp_path / "print.jpg"
    src.write_bytes(phone_file(xmp, after, iso=True, extended=extended))

    done = tool(src, "-o", tmp_path / "out", "-v")

    assert done.returncode == 0 and "1 fixed" in done.stdout, done.stdout + done.stderr
    assert "Traceback" not in done.stderr and "Error" not in done.stdout + done.stderr
    out = tmp_path / "out" / "print.jpg"
    with Image.open(out) as im:
        im.load()
    subprocess.run(["djpeg", "-outfile", str(tmp_path / "out.ppm"), str(out)], check=True)
    data = out.read_bytes()
    if written == "edited":
        # The extended packet loses the gain map's item and is named by its new digest.
        guids, joined = extended_of(data)
        assert joined == EXTENDED_DIRECTORY.replace(ITEMS["gain"].format(gain=len(GAIN_MAP), gain_pad="").encode(), b"")
        digest = hashlib.md5(joined).hexdigest().upper()
        assert guids == {digest.encode()} and xmp_of(data) == [NAMED_BY_ELEMENT.replace(EXTENDED_GUID.encode(),
                                                                                        digest.encode())]
    else:
        assert xmp_of(data) == ([] if written is None else [written])
        assert extended_of(data) == (set(), b"")
    assert note.format(len(xmp)) in done.stdout
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20000))  # exiftool's JSON of the deep packet nests as deep
    try:
        assert [s for s, _ in followed(out)] == found  # what a reader finds is where it says
        assert dict(followed(out)).get("MotionPhoto", VIDEO) == VIDEO and data.endswith(after)
        shown = exiftool_json(out)
    finally:
        sys.setrecursionlimit(limit)
    assert not [k for k in shown if "hdrgm" in k or "HDRGainMap" in k]
    assert b"urn:iso:std:iso:ts:21496:-1" not in data  # nothing says a gain map follows
