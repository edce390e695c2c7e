#!/usr/bin/python3
"""tnef_gen - TNEF streams for the tests and the benchmark, written from the
published format with the standard library only.

A stream is built from records (level, attribute id, data, checksum) and
MAPI property lists; compressed RTF bodies are made by a small LZFu
compressor of our own (greedy, one candidate per 3-byte key), with the
format's end marker and CRC, so that independent readers accept them.

    tnef_gen.py fixture OUT      the mixed fixture the end-to-end tests use
    tnef_gen.py bench OUT [MB]   about MB megabytes: 20 attachments and a
                                 1 MB compressed RTF body
"""
import struct
import sys
import zlib

SIGNATURE = 0x223E9F78
LVL_MESSAGE, LVL_ATTACHMENT = 1, 2

attTnefVersion = 0x00089006
attOemCodepage = 0x00069007
attMessageClass = 0x00078008
attSubject = 0x00018004
attBody = 0x0002800C
attMAPIProps = 0x00069003
attAttachRenddata = 0x00069002
attAttachData = 0x0006800F
attAttachTitle = 0x00018010
attAttachment = 0x00069005

PT_LONG, PT_STRING8, PT_UNICODE, PT_BINARY, PT_OBJECT = 0x0003, 0x001E, 0x001F, 0x0102, 0x000D
PR_SUBJECT, PR_BODY, PR_RTF_COMPRESSED = 0x0037, 0x1000, 0x1009
PR_DISPLAY_NAME, PR_ATTACH_DATA, PR_ATTACH_FILENAME = 0x3001, 0x3701, 0x3704
PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME = 0x3705, 0x3707
IID_IMESSAGE = bytes.fromhex("0703020000000000c000000000000046")

PRESET = (b"{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
          b"\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
          b"\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx")
assert len(PRESET) == 207


def checksum(data):
    """checksum - the 16-bit sum of the bytes."""
    return sum(data) & 0xFFFF


def record(level, attribute, data):
    """record - one attribute record with its checksum."""
    return struct.pack("<BII", level, attribute, len(data)) + data + struct.pack("<H", checksum(data))


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def prop_fixed(prop_id, prop_type, raw):
    """prop_fixed - a single fixed-size value (raw already of its size)."""
    return struct.pack("<I", (prop_id << 16) | prop_type) + raw


def prop_var(prop_id, prop_type, *values):
    """prop_var - a variable-length property with one value or more."""
    out = struct.pack("<II", (prop_id << 16) | prop_type, len(values))
    for value in values:
        out += struct.pack("<I", len(value)) + pad4(value)
    return out


def prop_string8(prop_id, text):
    return prop_var(prop_id, PT_STRING8, text.encode("latin-1") + b"\0")


def prop_unicode(prop_id, text):
    return prop_var(prop_id, PT_UNICODE, text.encode("utf-16-le") + b"\0\0")


def prop_named_string8(guid, name, text):
    """prop_named_string8 - a named property (kind 1, a UTF-16 name)."""
    encoded = name.encode("utf-16-le") + b"\0\0"
    head = struct.pack("<I", (0x8001 << 16) | PT_STRING8) + guid + struct.pack("<II", 1, len(encoded))
    value = text.encode("latin-1") + b"\0"
    return head + pad4(encoded) + struct.pack("<II", 1, len(value)) + pad4(value)


def props(*items):
    """props - a MAPI property list."""
    return struct.pack("<I", len(items)) + b"".join(items)


def lzfu_compress(data):
    """lzfu_compress - compressed RTF: header, LZFu body ending in the end
    marker, CRC of the body as the format defines it."""
    buf = PRESET + data
    table = {}
    for k in range(len(PRESET) - 2):
        table[buf[k:k + 3]] = k
    out = bytearray()
    tokens = bytearray()
    control = 0
    count = 0
    i = len(PRESET)
    n = len(buf)

    def flush_group():
        nonlocal control, count, tokens
        out.append(control)
        out.extend(tokens)
        control, count, tokens = 0, 0, bytearray()

    while i < n:
        best = 0
        j = table.get(buf[i:i + 3]) if i + 2 < n else None
        if j is not None and i - j <= 4096 - 18:
            limit = min(17, n - i)
            while best < limit and buf[j + best] == buf[i + best]:
                best += 1
        if best >= 2:
            offset = j % 4096
            tokens += bytes([offset >> 4, ((offset & 0xF) << 4) | (best - 2)])
            control |= 1 << count
            for k in range(i, min(i + best, n - 2)):
                table[buf[k:k + 3]] = k
            i += best
        else:
            tokens.append(buf[i])
            if i + 2 < n:
                table[buf[i:i + 3]] = i
            i += 1
        count += 1
        if count == 8:
            flush_group()
    # End marker: a reference to the write position itself.
    position = i % 4096
    tokens += bytes([position >> 4, (position & 0xF) << 4])
    control |= 1 << count
    flush_group()
    body = bytes(out)
    crc = zlib.crc32(body, 0xFFFFFFFF) ^ 0xFFFFFFFF
    return struct.pack("<IIII", len(body) + 12, len(data), 0x75465A4C, crc) + body


def lzfu_uncompressed(data):
    """lzfu_uncompressed - the "MELA" form: the header and the raw bytes."""
    return struct.pack("<IIII", len(data) + 12, len(data), 0x414C454D, 0) + data


RENDDATA = struct.pack("<HIhhI", 1, 0xFFFFFFFF, 0, 0, 0)


def attachment(data, title=None, long_name=None, short_name=None, data_in_props=False, title_first=False):
    """attachment - the records of one file attachment, data before title as
    the usual writers order them (title_first reverses that)."""
    recs = [record(LVL_ATTACHMENT, attAttachRenddata, RENDDATA)]
    title_rec = record(LVL_ATTACHMENT, attAttachTitle, title.encode("latin-1") + b"\0") if title else b""
    data_rec = b"" if data_in_props else record(LVL_ATTACHMENT, attAttachData, data)
    recs += [title_rec, data_rec] if title_first else [data_rec, title_rec]
    items = [prop_fixed(PR_ATTACH_METHOD, PT_LONG, struct.pack("<I", 1))]
    if title:
        items.insert(0, prop_string8(PR_DISPLAY_NAME, long_name or title))
    if data_in_props:
        items.append(prop_var(PR_ATTACH_DATA, PT_BINARY, data))
    if short_name:
        items.append(prop_string8(PR_ATTACH_FILENAME, short_name))
    if long_name:
        items.append(prop_unicode(PR_ATTACH_LONG_FILENAME, long_name))
    recs.append(record(LVL_ATTACHMENT, attAttachment, props(*items)))
    return b"".join(recs)


def embedded_message(inner, title="Forwarded message"):
    """embedded_message - an attachment holding a whole TNEF message."""
    recs = [record(LVL_ATTACHMENT, attAttachRenddata, RENDDATA)]
    recs.append(record(LVL_ATTACHMENT, attAttachTitle, title.encode("latin-1") + b"\0"))
    items = [prop_fixed(PR_ATTACH_METHOD, PT_LONG, struct.pack("<I", 5)),
             prop_var(PR_ATTACH_DATA, PT_OBJECT, IID_IMESSAGE + inner)]
    recs.append(record(LVL_ATTACHMENT, attAttachment, props(*items)))
    return b"".join(recs)


def message(subject, attachments=(), rtf=None, body=None, key=0x1234, extra_props=()):
    """message - a whole TNEF stream."""
    out = struct.pack("<IH", SIGNATURE, key)
    out += record(LVL_MESSAGE, attTnefVersion, struct.pack("<I", 0x00010000))
    out += record(LVL_MESSAGE, attOemCodepage, struct.pack("<II", 1252, 0))
    out += record(LVL_MESSAGE, attMessageClass, b"IPM.Microsoft Mail.Note\0")
    out += record(LVL_MESSAGE, attSubject, subject.encode("latin-1") + b"\0")
    if body is not None:
        out += record(LVL_MESSAGE, attBody, body)
    items = [prop_string8(PR_SUBJECT, subject)]
    if rtf is not None:
        items.append(prop_var(PR_RTF_COMPRESSED, PT_BINARY, lzfu_compress(rtf)))
    items += list(extra_props)
    out += record(LVL_MESSAGE, attMAPIProps, props(*items))
    return out + b"".join(attachments)


FIXTURE_FILES = {
    "notes.txt": b"plain notes, nothing to see\n" * 3,
    "Quarterly Report.doc": b"\xd0\xcf\x11\xe0 report body with a marker-virus inside " + bytes(range(256)),
    "b.bin": bytes(range(256)) * 9,
    "c.txt": b"repair-me please\n",
}

RTF_TEXT = (b"{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}\\pard\\plain\\f0\\fs20 "
            + b"Hello from the rich text body. " * 40 + b"\\par}\r\n")


def fixture(marker=b"marker-virus"):
    """fixture - short and long names, title and data records, data inside
    the property list, an embedded message and a compressed RTF body; two
    attachments (one in the embedded message) hold the marker."""
    inner = message("inner note", [attachment(b"inner " + marker + b" data\n", title="inner.txt")])
    report = FIXTURE_FILES["Quarterly Report.doc"].replace(b"marker-virus", marker)
    return message(
        "quarterly numbers",
        attachments=[
            attachment(FIXTURE_FILES["notes.txt"], title="notes.txt"),
            attachment(report, title="QUARTE~1.DOC",
                       long_name="Quarterly Report.doc", short_name="QUARTE~1.DOC"),
            attachment(FIXTURE_FILES["b.bin"], title="b.bin", data_in_props=True),
            attachment(FIXTURE_FILES["c.txt"], title="c.txt", title_first=True),
            embedded_message(inner),
        ],
        rtf=RTF_TEXT,
        body=b"plain text body\0",
    )


def bench(megabytes=5):
    """bench - 20 attachments (the last one holding "marker-virus") and a
    1 MB compressed RTF body, about megabytes in all."""
    import random
    rng = random.Random(29)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"\\par ", b"\\b ", b"\\b0 ", b"report", b"numbers"]
    rtf = bytearray(b"{\\rtf1\\ansi\\ansicpg1252\\deff0\\pard ")
    while len(rtf) < 1 << 20:
        rtf += rng.choice(words) + b" "
    rtf += b"}"
    rest = max(megabytes * (1 << 20) - len(lzfu_compress(bytes(rtf))), 20 * 1024)
    each = rest // 20
    atts = []
    for k in range(20):
        data = bytes(rng.getrandbits(8) for _ in range(min(each, 4096))) * (each // 4096 + 1)
        if k == 19:
            # One marker, so that a policy can make the stream be rebuilt.
            data = b"marker-virus" + data
        atts.append(attachment(data[:each], title=f"FILE{k:02d}.BIN", long_name=f"bench file {k:02d}.bin"))
    return message("benchmark", attachments=atts, rtf=bytes(rtf))


def main(argv):
    if len(argv) >= 3 and argv[1] == "fixture":
        data = fixture()
    elif len(argv) >= 3 and argv[1] == "bench":
        data = bench(int(argv[3]) if len(argv) > 3 else 5)
    else:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[2], "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
