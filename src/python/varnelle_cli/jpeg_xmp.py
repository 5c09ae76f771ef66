"""A JPEG's XMP brought into line with the file written, when the pictures after its
first (an HDR gain map, previews) are left out.

The primary picture's XMP can describe what follows it: an Ultra HDR or Motion Photo
container directory (``Container:Directory``, one item per picture or video, each
with its ``Item:Length`` and ``Item:Padding``, located from the end of the file), the
gain map's own properties (``hdrgm:``, Apple's ``HDRGainMap:``), the Motion Photo's
(``GCamera:MotionPhoto``...) and the older ``GCamera:MicroVideoOffset``, the video's
distance from the end of the file. Once the gain map is left out, a reader following
that directory would take other bytes for it (the end of the new picture, the start of
the video). So the items of what is left out are removed, with the properties of a
gain map or video no longer there; the primary's ``Item:Padding`` is measured again to
the first item kept; everything else of the packet stays byte for byte. A video kept
at the end of the file keeps its lengths, which count from the end.

The packet is edited where it stands, not written again from a parse: its layout,
prefixes and padding stay as they were. A packet that cannot be parsed, or whose
directory cannot be matched with the bytes of the file, loses the parts that would
mislead (the whole packet, or the whole directory), with a note saying so.
"""

from __future__ import annotations

import hashlib
import re
import struct
import xml.parsers.expat
from collections.abc import Sequence
from dataclasses import dataclass, field

XMP = b"http://ns.adobe.com/xap/1.0/\0"
EXTENDED = b"http://ns.adobe.com/xmp/extension/\0"

_RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
_CONTAINER = "http://ns.google.com/photos/1.0/container/"
_ITEM = "http://ns.google.com/photos/1.0/container/item/"
_CAMERA = "http://ns.google.com/photos/1.0/camera/"
_NOTE = "http://ns.adobe.com/xmp/note/"
_GAIN_MAP = ("http://ns.adobe.com/hdr-gain-map/1.0/", "http://ns.apple.com/HDRGainMap/1.0/")
_ISO = b"urn:iso:std:iso:ts:21496:-1\0"
_MOTION_PHOTO = ("MotionPhoto", "MotionPhotoVersion", "MotionPhotoPresentationTimestampUs")
_MICRO_VIDEO = ("MicroVideo", "MicroVideoVersion", "MicroVideoOffset", "MicroVideoPresentationTimestampUs")
# Words that show a packet speaks of what follows the picture: one that cannot be
# parsed and holds none of them is kept as it is.
_MARKS = (_CONTAINER.encode(), *(u.encode() for u in _GAIN_MAP), b"hdrgm:", b"Container:Directory", b"MicroVideo",
          b"MotionPhoto")
_CODES = ("utf-8", "utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be")
# Data bytes of one extended XMP segment at most: 65533 less its signature, GUID,
# full length and offset.
_CHUNK = 65533 - len(EXTENDED) - 32 - 8

_ATTRIBUTE = re.compile(rb"""\s+([^\s=/>]+)\s*=\s*("[^"]*"|'[^']*')""")
_TAG_END = re.compile(rb"\s*(/?)>")
_NUMBER = re.compile(r"[ \t\r\n]*\+?([0-9]{1,18})[ \t\r\n]*")  # ASCII only: int() reads other digits too


@dataclass(frozen=True)
class Layout:
    """Where things were in the file before the fix, and what of it is written again."""

    size: int
    """The file's length."""
    picture_end: int
    """Where the primary picture ended (after its EOI)."""
    kept_from: int
    """Where the bytes written again after the new picture begin (``size``: none)."""


@dataclass
class _Attribute:
    uri: str
    local: str
    qname: bytes
    value: str
    span: tuple[int, int]
    """The attribute with the white space before it."""
    value_span: tuple[int, int]
    """Its value, inside the quotes."""


@dataclass
class _Element:
    uri: str
    local: str
    qname: bytes
    start: int
    tag_end: int
    """Where its start tag ends."""
    end: int = -1
    """Where its end tag ends."""
    closing: int = -1
    """Where its end tag starts (its start tag's end for an empty element)."""
    attributes: list[_Attribute] = field(default_factory=list)
    children: list[_Element] = field(default_factory=list)
    parent: _Element | None = None
    pieces: list[str] = field(default_factory=list)
    """Its text, in the pieces expat hands over (joined once: there may be thousands)."""

    @property
    def text(self) -> str:
        return "".join(self.pieces)

    def walk(self) -> list[_Element]:
        # Without recursion: a packet may nest thousands of elements deep.
        out: list[_Element] = []
        pending = [self]
        while pending:
            node = pending.pop()
            out.append(node)
            pending += reversed(node.children)
        return out

    def value(self) -> str:
        return self.text if not self.children else ""


class _Unreadable(Exception):
    pass


def _parse(data: bytes) -> _Element:
    """The packet's element tree, with the byte spans of its tags and attributes."""
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        raise _Unreadable from None
    # UTF-8 whatever the packet declares: its bytes were checked as that, and the spans
    # below count them as that.
    parser = xml.parsers.expat.ParserCreate("UTF-8")
    parser.ordered_attributes = True
    # Each prefix's bindings, innermost last, and the prefixes each open element binds:
    # a lookup costs the same however deep the element.
    bound: dict[str, list[str]] = {"xml": ["http://www.w3.org/XML/1998/namespace"]}
    scopes: list[list[str]] = []
    stack: list[_Element] = []
    roots: list[_Element] = []

    def resolve(qname: str, element: bool) -> tuple[str, str]:
        prefix, _, local = qname.rpartition(":")
        if not prefix and not element:
            return "", local
        uri = bound[prefix][-1] if bound.get(prefix) else None
        if uri is None:
            if prefix:
                raise _Unreadable
            uri = ""
        return uri, local

    def start(name: str, pairs: list[str]) -> None:
        at = parser.CurrentByteIndex
        names = pairs[0::2]
        declared = [((n[6:] if n.startswith("xmlns:") else ""), v) for n, v in zip(names, pairs[1::2])
                    if n == "xmlns" or n.startswith("xmlns:")]
        for prefix, uri in declared:
            bound.setdefault(prefix, []).append(uri)
        scopes.append([prefix for prefix, _ in declared])
        raw_name = name.encode()
        if data[at : at + 1 + len(raw_name)] != b"<" + raw_name:
            raise _Unreadable
        pos = at + 1 + len(raw_name)
        element = _Element(*resolve(name, True), raw_name, at, -1)
        values = dict(zip(names, pairs[1::2]))
        while (found := _ATTRIBUTE.match(data, pos)) is not None:
            qname = found.group(1).decode()
            if qname not in values:
                raise _Unreadable
            uri, local = ("", qname) if qname == "xmlns" or qname.startswith("xmlns:") else resolve(qname, False)
            element.attributes.append(_Attribute(
                uri, local, found.group(1), values[qname], found.span(), (found.start(2) + 1, found.end(2) - 1)
            ))
            pos = found.end()
        closing = _TAG_END.match(data, pos)
        if closing is None or len(element.attributes) != len(names):
            raise _Unreadable
        element.tag_end = closing.end()
        if closing.group(1):
            element.end = element.closing = element.tag_end
        if stack:
            element.parent = stack[-1]
            stack[-1].children.append(element)
        else:
            roots.append(element)
        stack.append(element)

    def end(name: str) -> None:
        element = stack.pop()
        for prefix in scopes.pop():
            bound[prefix].pop()
        if element.end < 0:
            element.closing = parser.CurrentByteIndex
            close = data.find(b">", element.closing)
            if close < 0:
                raise _Unreadable
            element.end = close + 1

    def text(chars: str) -> None:
        if stack:
            stack[-1].pieces.append(chars)

    def doctype(*_: object) -> None:
        raise _Unreadable  # XMP has none; its entities could say anything

    parser.StartDoctypeDeclHandler = doctype
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = text
    try:
        parser.Parse(data.rstrip(b"\0 \t\r\n"), True)
    except (xml.parsers.expat.ExpatError, ValueError, LookupError):
        raise _Unreadable from None
    if len(roots) != 1:
        raise _Unreadable
    return roots[0]


@dataclass
class _Item:
    semantic: str
    element: _Element
    """Its ``rdf:li``."""
    length: int | None
    padding: int | None
    padding_at: tuple[int, int] | None
    """Where its padding's value is written (an attribute's value, an element's text)."""
    semantic_at: _Element | None
    """The element whose attribute names its semantic."""


def _number(text: str) -> int | None:
    found = _NUMBER.fullmatch(text)
    return int(found.group(1)) if found else None


def _items(directory: _Element) -> list[_Item] | None:
    """The items of a container directory, in its order; None when it is not laid out
    as a sequence of items."""
    seqs = [c for c in directory.children if (c.uri, c.local) == (_RDF, "Seq")]
    if len(seqs) != 1 or len(directory.children) != 1:
        return None
    items = []
    for li in seqs[0].children:
        if (li.uri, li.local) != (_RDF, "li"):
            return None
        found: dict[str, tuple[str, tuple[int, int] | None, _Element | None]] = {}
        fields = 0
        for node in li.walk():
            if node is not li and node.uri != _ITEM and (node.uri, node.local) != (_CONTAINER, "Item"):
                return None  # not an item as readers read one (and no edit may reach inside it)
            for a in node.attributes:
                if a.uri == _ITEM:
                    found[a.local] = (a.value, a.value_span, node)
                    fields += 1
            if node.uri == _ITEM:
                fields += 1
                if not node.children:
                    found[node.local] = (node.text, (node.tag_end, node.closing), None)
        if fields != len(found):
            return None  # a field given twice (or as a structure): readers differ on which holds
        semantic = found.get("Semantic", ("", None, None))
        length = found.get("Length")
        padding = found.get("Padding")
        items.append(_Item(
            semantic[0].strip(),
            li,
            None if length is None else _number(length[0]),
            None if padding is None else _number(padding[0]),
            None if padding is None else padding[1],
            semantic[2],
        ))
        if (length is not None and items[-1].length is None) or (padding is not None and items[-1].padding is None):
            return None
    return items


@dataclass
class _Plan:
    """What the directory says of the file, matched with what is written again."""

    dropped: list[_Item]
    kept: list[_Item]
    primary: _Item | None
    padding: int
    """The primary's padding in the file written: the bytes up to the first item kept."""


def _match(items: list[_Item] | None, layout: Layout) -> _Plan | None:
    """The items left out and kept, each located from the end of the file as readers
    locate them; None when they do not fit the file (an item overlapping the picture,
    or lying across the cut, or with no length)."""
    if not items or items[0].semantic != "Primary":
        return None
    pos = layout.size
    placed: list[tuple[_Item, int, int]] = []
    for item in reversed(items[1:]):
        if item.length is None:
            return None
        end = pos - (item.padding or 0)
        start = end - item.length
        placed.append((item, start, end))  # its padding lies between it and the next
        pos = start
    dropped, kept = [], []
    first_kept = layout.size
    for item, start, end in reversed(placed):
        if start < layout.picture_end:
            return None
        if end <= layout.kept_from:
            dropped.append(item)
        elif start >= layout.kept_from:
            kept.append(item)
            first_kept = min(first_kept, start)
        else:
            return None
    return _Plan(dropped, kept, items[0], first_kept - layout.kept_from if kept else 0)


@dataclass
class _Edits:
    data: bytes
    cuts: list[tuple[int, int, bytes]] = field(default_factory=list)
    named: list[str] = field(default_factory=list)

    def remove(self, element: _Element) -> None:
        start = element.start
        while start > 0 and self.data[start - 1 : start] in (b" ", b"\t", b"\r", b"\n"):
            start -= 1  # its line too, not only the element
        if start > 0 and self.data[start - 1 : start] != b">":
            start = element.start
        self.cuts.append((start, element.end, b""))

    def apply(self) -> bytes:
        chosen: list[tuple[int, int, bytes]] = []
        # An insertion where a removal starts goes before it, not inside it.
        for cut in sorted(set(self.cuts), key=lambda c: (c[0], c[1] != c[0], -c[1])):
            if chosen and cut[1] <= chosen[-1][1] and cut[0] < chosen[-1][1]:
                continue  # inside what an outer cut removes
            chosen.append(cut)
        pieces: list[bytes] = []
        pos = 0
        for start, end, new in chosen:
            pieces += (self.data[pos:start], new)
            pos = end
        return b"".join(pieces) + self.data[pos:]


def _remove_properties(tree: _Element, edits: _Edits, wanted: set[tuple[str, str]] | tuple[str, ...]) -> None:
    """Every attribute and element of the named properties (or of the namespaces)."""

    def hit(uri: str, local: str) -> bool:
        return uri in wanted if isinstance(wanted, tuple) else (uri, local) in wanted

    names: list[str] = []
    for node in tree.walk():
        for a in node.attributes:
            if hit(a.uri, a.local):
                edits.cuts.append((*a.span, b""))
                names.append(a.qname.decode())
        if node.parent is not None and hit(node.uri, node.local):
            edits.remove(node)
            names.append(node.qname.decode())
    if len(names) == 1:
        edits.named.append(names[0])
    elif names:  # one name for them all: the note is read over thousands of files
        edits.named.append(f"{names[0]} and {len(names) - 1} more {names[0].partition(':')[0]}: properties")


def _unused_declarations(data: bytes, uris: set[str]) -> bytes:
    """``data`` without the declarations of ``uris`` whose prefixes nothing uses any more."""
    tree = _parse(data)
    used = {q.rpartition(b":")[0] for n in tree.walk() for q in (n.qname, *(a.qname for a in n.attributes))
            if not q.startswith(b"xmlns")}
    edits = _Edits(data)
    for node in tree.walk():
        for a in node.attributes:
            if a.qname.startswith(b"xmlns:") and a.value in uris and a.qname[6:] not in used:
                edits.cuts.append((*a.span, b""))
    return edits.apply()


@dataclass
class _Packet:
    data: bytes
    tree: _Element | None
    directories: list[_Element]


def _read(data: bytes) -> _Packet:
    try:
        tree = _parse(data)
    except _Unreadable:
        return _Packet(data, None, [])
    return _Packet(data, tree, [n for n in tree.walk() if (n.uri, n.local) == (_CONTAINER, "Directory")])


def _padding_holder(plan: _Plan) -> _Attribute | None:
    """Where a padding the primary item lacks is written: after its ``Item:Semantic``
    attribute (None when it needs none, or its semantic is not written as one)."""
    primary = plan.primary
    if primary is None or primary.padding is not None or not plan.padding or not plan.kept:
        return _NOT_NEEDED
    holder = primary.semantic_at
    return next((a for a in holder.attributes if a.uri == _ITEM and a.local == "Semantic"), None) if holder else None


_NOT_NEEDED = _Attribute("", "", b"", "", (0, 0), (0, 0))


def _clean(packet: _Packet, plan: _Plan | None, matched: bool, gain_map_kept: bool, layout: Layout,
           guid: tuple[str, str | None] | None = None) -> tuple[bytes, list[str]]:
    """The packet without what describes the pictures left out, and the names of what
    went (and of a padding measured again); ``plan`` is the directory's (None: none,
    or one that does not match the file: ``matched`` tells)."""
    assert packet.tree is not None
    tree, edits = packet.tree, _Edits(packet.data)
    retired: set[str] = set()
    notes: list[str] = []
    for directory in packet.directories:
        unwritable = plan is not None and matched and _padding_holder(plan) is None
        if not matched or unwritable:
            edits.remove(directory)
            why = ("its primary's padding cannot be written" if unwritable
                   else "its items do not match the file's pictures")
            edits.named.append(f"{directory.qname.decode()} ({why})")
            retired |= {_CONTAINER, _ITEM}
            continue
        assert plan is not None
        if not plan.kept:
            edits.remove(directory)
            edits.named.append(directory.qname.decode())
            retired |= {_CONTAINER, _ITEM}
            continue
        for item in plan.dropped:
            edits.remove(item.element)
            edits.named.append(f"its {item.semantic or 'unnamed'} item")
        primary = plan.primary
        assert primary is not None
        if primary.padding_at is not None and primary.padding != plan.padding:
            edits.cuts.append((*primary.padding_at, str(plan.padding).encode()))
            notes.append(f"the primary's Item:Padding set to {plan.padding}")
        elif primary.padding is None and plan.padding:
            semantic = _padding_holder(plan)
            assert semantic is not None
            prefix = semantic.qname.rpartition(b":")[0]
            edits.cuts.append((semantic.span[1], semantic.span[1], b" " + prefix + b':Padding="%d"' % plan.padding))
            notes.append(f"the primary's Item:Padding set to {plan.padding}")
    if not gain_map_kept:
        _remove_properties(tree, edits, _GAIN_MAP)
        retired |= set(_GAIN_MAP)
    semantics_left = {i.semantic for i in plan.dropped} if plan is not None and matched else set()
    kept_semantics = {i.semantic for i in plan.kept} if plan is not None and matched else set()
    video_gone = "MotionPhoto" in semantics_left and "MotionPhoto" not in kept_semantics
    if video_gone or layout.kept_from >= layout.size:
        _remove_properties(tree, edits, {(_CAMERA, n) for n in _MOTION_PHOTO})
        retired.add(_CAMERA)
    offsets = [a.value for n in tree.walk() for a in n.attributes if (a.uri, a.local) == (_CAMERA, "MicroVideoOffset")]
    offsets += [n.value() for n in tree.walk() if (n.uri, n.local) == (_CAMERA, "MicroVideoOffset")]
    if offsets:
        offset = _number(offsets[0])
        if len(offsets) > 1 or offset is None or layout.size - offset < max(layout.kept_from, layout.picture_end):
            _remove_properties(tree, edits, {(_CAMERA, n) for n in _MICRO_VIDEO})
            retired.add(_CAMERA)
    if guid is not None:
        old, new = guid
        for node in tree.walk():
            for a in node.attributes:
                if (a.uri, a.local) == (_NOTE, "HasExtendedXMP") and a.value == old:
                    if new is None:  # the extended packet is not written: nothing to name
                        edits.cuts.append((*a.span, b""))
                        edits.named.append(a.qname.decode())
                        retired.add(_NOTE)
                    else:
                        edits.cuts.append((*a.value_span, new.encode()))
            if (node.uri, node.local) == (_NOTE, "HasExtendedXMP") and node.value() == old:
                if new is None:
                    edits.remove(node)
                    edits.named.append(node.qname.decode())
                    retired.add(_NOTE)
                else:
                    edits.cuts.append((node.tag_end, node.closing, new.encode()))
    out = edits.apply()
    if out != packet.data:
        if any(c[2] == b"" for c in edits.cuts):
            out = _unused_declarations(out, retired)
        _parse(out)  # still well formed, or not written
    return out, list(dict.fromkeys(edits.named)) + notes


def _speaks_of_what_follows(data: bytes) -> bool:
    # A packet may be in UTF-16 or UTF-32 too, which some readers read (not exiftool).
    return any(mark.decode().encode(code) in data for mark in _MARKS for code in _CODES)


def _pieces_speak(segments: Sequence[bytes]) -> bool:
    """Whether extended XMP segments speak of what follows the picture, read whole or
    joined (a word may be split between two pieces)."""
    return _speaks_of_what_follows(b"".join(segments)) or _speaks_of_what_follows(
        b"".join(s[4 + len(EXTENDED) + 40 :] for s in segments))


def _extended(segments: Sequence[bytes], guid: str) -> tuple[list[int], bytes | None]:
    """The indices of the extended XMP segments of ``guid`` and the packet they make
    together (None when its pieces do not fit)."""
    at = 4 + len(EXTENDED)
    where = [k for k, s in enumerate(segments) if s[1] == 0xE1 and s[4:].startswith(EXTENDED)
             and s[at : at + 32] == guid.encode()]
    if not where:
        return where, None
    pieces: dict[int, bytes] = {}
    full = None
    for k in where:
        if len(segments[k]) < at + 40:
            return where, None  # cut short before its lengths
        size, offset = struct.unpack_from(">II", segments[k], at + 32)
        if full not in (None, size):
            return where, None
        full = size
        pieces[offset] = segments[k][at + 40 :]
    pos = 0
    for offset in sorted(pieces):
        if offset != pos:
            return where, None
        pos += len(pieces[offset])
    return where, b"".join(pieces[o] for o in sorted(pieces)) if pos == full else None


def _segment(payload: bytes) -> bytes:
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def after_cut(segments: Sequence[bytes], layout: Layout) -> tuple[tuple[bytes, ...], list[str]]:
    """``segments`` (a primary picture's APPn and COM segments, to be written again)
    with their XMP agreeing with a file of which only the bytes from
    ``layout.kept_from`` on follow the new picture, and notes on what was left out."""
    out = list(segments)
    mains = [k for k, s in enumerate(out) if s[1] == 0xE1 and s[4:].startswith(XMP)]
    notes: list[str] = []
    packets = {k: _read(out[k][4 + len(XMP) :]) for k in mains}
    # The extended packet its main one names, read with it: the directory may be in either.
    ext_where: list[int] = []
    ext: _Packet | None = None
    guid = None
    for k in mains:
        tree = packets[k].tree
        if tree is None:
            continue
        for node in tree.walk():
            for a in node.attributes:
                if (a.uri, a.local) == (_NOTE, "HasExtendedXMP") and len(a.value) == 32:
                    guid = (k, a.value)
            if (node.uri, node.local) == (_NOTE, "HasExtendedXMP") and len(node.value()) == 32:
                guid = (k, node.value())  # written as an element, as some writers do
    if guid is not None:
        ext_where, ext_data = _extended(out, guid[1])
        if ext_data is not None:
            ext = _read(ext_data)
    directories = [d for p in (*packets.values(), *([ext] if ext else [])) for d in p.directories]
    plan = _match(_items(directories[0]), layout) if len(directories) == 1 else None
    matched = plan is not None
    # A gain map kept is still found only through a directory written again.
    gain_map_kept = (matched and plan is not None and _padding_holder(plan) is not None
                     and any(i.semantic == "GainMap" for i in plan.kept))
    drop: set[int] = set()
    new_guid: str | None = None
    ext_dropped = False
    if ext is not None and ext_where and guid is not None:
        try:
            if ext.tree is None:
                raise _Unreadable
            data, names = _clean(ext, plan, matched, gain_map_kept, layout)
        except _Unreadable:
            data, names = (b"", []) if _speaks_of_what_follows(ext.data) else (ext.data, [])
            if not data:
                notes.append(f"the extended XMP ({len(ext.data)} bytes), which speaks of the pictures left out"
                             " but cannot be parsed to take them out of it")
        if data != ext.data:
            if names:
                notes.append(f"the extended XMP of what was left out ({'; '.join(names)})")
            drop |= set(ext_where[1:])
            if data:
                new_guid = hashlib.md5(data).hexdigest().upper()
                chunks = [data[i : i + _CHUNK] for i in range(0, len(data), _CHUNK)]
                out[ext_where[0]] = b"".join(
                    _segment(EXTENDED + new_guid.encode() + struct.pack(">II", len(data), i * _CHUNK) + c)
                    for i, c in enumerate(chunks)
                )
            else:
                drop.add(ext_where[0])
                ext_dropped = True
    elif guid is not None and ext_where and _pieces_speak([out[k] for k in ext_where]):
        drop |= set(ext_where)
        ext_dropped = True
        notes.append(f"the extended XMP ({len(ext_where)} segments), which speaks of the pictures left out"
                     " but whose pieces do not fit together")
    for k in mains:
        packet = packets[k]
        swap = (guid[1], new_guid) if guid is not None and guid[0] == k and (new_guid or ext_dropped) else None
        try:
            if packet.tree is None:
                raise _Unreadable
            data, names = _clean(packet, plan, matched, gain_map_kept, layout, swap)
        except _Unreadable:
            if not _speaks_of_what_follows(packet.data):
                continue
            drop.add(k)
            notes.insert(0, f"the XMP packet ({len(packet.data)} bytes), which speaks of the pictures left out"
                            " but cannot be parsed to take them out of it")
            continue
        if data == packet.data:
            continue
        if len(XMP) + len(data) > 65533:
            drop.add(k)
            notes.insert(0, f"the XMP packet ({len(packet.data)} bytes), too long for its segment once edited")
            continue
        out[k] = _segment(XMP + data)
        if names:
            notes.insert(0, f"the XMP of what was left out ({'; '.join(names)})")
    # Extended segments no packet read here names (the one naming them cannot be parsed,
    # or names another digest): a lenient reader may still follow them.
    at = 4 + len(EXTENDED)
    unnamed: dict[bytes, list[int]] = {}
    for k, s in enumerate(out):
        if k not in drop and k not in ext_where and s[1] == 0xE1 and s[4:].startswith(EXTENDED):
            unnamed.setdefault(s[at : at + 32], []).append(k)
    for where in unnamed.values():
        if _pieces_speak([out[k] for k in where]):
            drop |= set(where)
            notes.append(f"the extended XMP ({len(where)} segments), which speaks of the pictures left out"
                         " but is named by no XMP packet that can be parsed")
    if not gain_map_kept:
        iso = [k for k, s in enumerate(out) if s[1] == 0xE2 and s[4:].startswith(_ISO)]
        if iso:
            drop |= set(iso)
            notes.append("the ISO 21496-1 segment that says a gain map follows")
    kept = tuple(s for k, s in enumerate(out) if k not in drop)
    return kept, notes
