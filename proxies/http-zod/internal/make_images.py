#!/usr/bin/python3
"""make_images - draws the internal URL space's icons and logo.

Writes the 13 GIF icons and the JPEG logo next to this script, each of the
exact byte size that the proxy announces for it.  GIFs are LZW-coded with a
four-colour table; the size is reached with leading clear codes.  The JPEG
is baseline, 4:4:4, drawn in flat 8x8 blocks; the size is reached with a
comment segment.  Run it again only to change the pictures."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (kind, size in bytes, width, picture)
ICONS = {
    "audio.gif": ("GIF89a", 983, 16, [
        "................", ".........####...", ".........#..##..", ".........#...#..",
        ".........#......", ".........#......", ".........#......", ".........#......",
        ".........#......", "......####......", ".....#####......", ".....#####......",
        "......###.......", "................", "................", "................"]),
    "binary.gif": ("GIF89a", 983, 16, [
        "..##########....", "..#........##...", "..#.o..o.o.#.#..", "..#.o.oo.o.####.",
        "..#.o..o.o....#.", "..#............#", "..#.oo.o.oo.o..#", "..#.o.oo.o.oo..#",
        "..#............#", "..#.o..o.o..o..#", "..#.o.oo.o.oo..#", "..#............#",
        "..#............#", "..##############", "................", "................"]),
    "blank.gif": ("GIF89a", 952, 16, ["................"] * 16),
    "gif.gif": ("GIF89a", 989, 16, [
        "################", "#..............#", "#.oooo....oo...#", "#.o..o...o..o..#",
        "#.oooo....oo...#", "#..............#", "#...++.........#", "#..++++....+...#",
        "#.++++++..+++..#", "#++++++++++++++#", "#++++++++++++++#", "#..............#",
        "#..GIF.........#", "#..............#", "################", "................"]),
    "html.gif": ("GIF89a", 997, 16, [
        "..##########....", "..#........##...", "..#........#.#..", "..#........####.",
        "..#...........#.", "..#..o....o...#.", "..#.o..++..o..#.", "..#o..+..+..o.#.",
        "..#.o..++..o..#.", "..#..o....o...#.", "..#...........#.", "..#.+++++++...#.",
        "..#...........#.", "..#############.", "................", "................"]),
    "image.gif": ("GIF89a", 989, 16, [
        "################", "#..............#", "#..........oo..#", "#.........oooo.#",
        "#..........oo..#", "#..............#", "#....+.........#", "#...+++........#",
        "#..+++++...+...#", "#.+++++++.+++..#", "#++++++++++++++#", "#++++++++++++++#",
        "#..............#", "#..............#", "################", "................"]),
    "jpeg.gif": ("GIF89a", 989, 16, [
        "################", "#..............#", "#.oo......oo...#", "#.oo.....oooo..#",
        "#..........oo..#", "#..............#", "#....++........#", "#...++++...+...#",
        "#..++++++.+++..#", "#++++++++++++++#", "#++++++++++++++#", "#..............#",
        "#..JPG.........#", "#..............#", "################", "................"]),
    "link.gif": ("GIF89a", 986, 16, [
        "................", "................", "..........#.....", "..........##....",
        "..........#o#...", "...########oo#..", "...#ooooooooooo#", "...#ooooooooooo#",
        "...########oo#..", "..........#o#...", "..........##....", "..........#.....",
        "................", "................", "................", "................"]),
    "menu.gif": ("GIF89a", 970, 16, [
        "................", "................", ".#####..........", "#ooooo#.........",
        "#oooooo#######..", "#oooooooooooo#..", "#+++++++++++++#.", "#o++++++++++++#.",
        "#oo+++++++++++#.", "#ooo++++++++++#.", "#oooo+++++++++#.", "#ooooo++++++++#.",
        "#oooooo+++++++#.", "###############.", "................", "................"]),
    "search.gif": ("GIF87a", 177, 24, [
        "........................", "........................", "......######............",
        "....##......##..........", "...#..oooo....#.........", "..#..oo........#........",
        "..#.oo.........#........", ".#..o...........#.......", ".#..o...........#.......",
        ".#..............#.......", ".#..............#.......", "..#............#........",
        "..#............#........", "...#..........###.......", "....##......#####.......",
        "......######..####......", "...............####.....", "................####....",
        ".................####...", "..................####..", "...................##...",
        "........................", "........................", "........................"]),
    "telnet.gif": ("GIF87a", 938, 24, [
        "........................", "..####################..", "..#++++++++++++++++++#..",
        "..#+oooooooooooooooo+#..", "..#+o#o.............+#..", "..#+o.#o............+#..",
        "..#+o..#o...........+#..", "..#+o.#o.....#######+#..", "..#+o#o.............+#..",
        "..#+o...............+#..", "..#+o...............+#..", "..#+o...............+#..",
        "..#+o...............+#..", "..#++++++++++++++++++#..", "..####################..",
        "..........####..........", "..........####..........", "......############......",
        ".....##############.....", "....#oooooooooooooo#....", "...#oooooooooooooooo#...",
        "..######################", "........................", "........................"]),
    "text.gif": ("GIF89a", 985, 16, [
        "..##########....", "..#........##...", "..#........#.#..", "..#.+++++..####.",
        "..#...........#.", "..#.+++++++++.#.", "..#...........#.", "..#.++++++++..#.",
        "..#...........#.", "..#.+++++++++.#.", "..#...........#.", "..#.++++++....#.",
        "..#...........#.", "..#############.", "................", "................"]),
    "video.gif": ("GIF89a", 983, 16, [
        "################", "#o#o#o#o#o#o#o##", "################", "#..............#",
        "#..+++...+++...#", "#..+++...+++...#", "#..+++...+++...#", "#..............#",
        "#..............#", "#.....ooo......#", "#....ooooo.....#", "#..............#",
        "################", "#o#o#o#o#o#o#o##", "################", "................"]),
}

PALETTE = bytes([255, 255, 255, 0, 0, 0, 0, 102, 204, 192, 192, 192])
INDEX = {".": 0, "#": 1, "o": 2, "+": 3}


def lzw_codes(pixels, min_size):
    """lzw_codes - (code, width) pairs of a standard GIF LZW stream; the
    width grows after the code written when the next free code reaches it,
    as decoders expect."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    size = min_size + 1
    table = {(i,): i for i in range(clear)}
    nxt = end + 1
    out = [(clear, size)]
    w = (pixels[0],)
    for p in pixels[1:]:
        wp = w + (p,)
        if wp in table:
            w = wp
            continue
        out.append((table[w], size))
        if nxt >= (1 << size) and size < 12:
            size += 1
        if nxt < 4095:
            table[wp] = nxt
            nxt += 1
        else:
            out.append((clear, size))
            table = {(i,): i for i in range(clear)}
            nxt, size = end + 1, min_size + 1
        w = (p,)
    out.append((table[w], size))
    if nxt >= (1 << size) and size < 12:
        size += 1
    out.append((end, size))
    return out


def lzw_decode(data, min_size):
    """lzw_decode - the pixels of a packed stream (checks the encoder)."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    size, pos, out, prev = min_size + 1, 0, [], None
    table = {i: (i,) for i in range(clear)}
    nxt = end + 1
    bitlen = len(data) * 8
    while pos + size <= bitlen:
        code = 0
        for i in range(size):
            code |= ((data[(pos + i) // 8] >> ((pos + i) % 8)) & 1) << i
        pos += size
        if code == clear:
            size, table, nxt, prev = min_size + 1, {i: (i,) for i in range(clear)}, end + 1, None
            continue
        if code == end:
            return out
        if prev is None:
            entry = table[code]
        else:
            entry = table[code] if code in table else prev + prev[:1]
            if nxt < 4096:
                table[nxt] = prev + entry[:1]
                nxt += 1
                if nxt == (1 << size) and size < 12:
                    size += 1
        out.extend(entry)
        prev = entry
    raise ValueError("no end code")


def pack(codes):
    """pack - LSB-first bit packing."""
    acc = bits = 0
    data = bytearray()
    for code, width in codes:
        acc |= code << bits
        bits += width
        while bits >= 8:
            data.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        data.append(acc & 0xFF)
    return bytes(data)


def gif(kind, width, rows, extra_clears):
    pixels = [INDEX.get(c, 1) for row in rows for c in row]
    codes = lzw_codes(pixels, 2)
    codes = codes[:1] + [(4, 3)] * extra_clears + codes[1:]
    data = pack(codes)
    assert lzw_decode(data, 2) == pixels
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    head = kind.encode() + struct.pack("<HHBBB", width, len(rows), 0x81, 0, 0) + PALETTE
    image = b"," + struct.pack("<HHHHB", 0, 0, width, len(rows), 0) + bytes([2]) + blocks + b"\0"
    return head + image + b";"


def make_gif(name, kind, size, width, rows):
    assert all(len(r) == width for r in rows) and len(rows) == width, name
    for k in range(0, 8 * size):
        out = gif(kind, width, rows, k)
        if len(out) == size:
            return out
        if len(out) > size:
            break
    raise SystemExit(f"{name}: cannot reach {size} bytes")


# --- JPEG: baseline, three components, every block flat (DC only) ---

DC_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
DC_VALS = list(range(12))


def huff_codes(bits, vals):
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[vals[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def logo_rgb(x, y):
    """logo_rgb - the colour of the block whose corner is (x, y)."""
    w, h = 167, 200
    cx, cy = x + 4, y + 4
    # a white ring on a blue field, with a bar of the product's colour
    dx, dy = cx - w / 2, cy - 84
    r2 = dx * dx + dy * dy
    if 40 * 40 <= r2 <= 62 * 62:
        return (240, 240, 250)
    if r2 < 40 * 40:
        return (200, 40, 40) if abs(dy) < 12 else (20, 60, 140)
    if 160 <= cy <= 176 and 20 <= cx <= w - 20:
        return (240, 240, 250)
    t = cy / h
    return (int(10 + 20 * t), int(40 + 40 * t), int(110 + 80 * t))


def jpeg(size):
    w, h = 167, 200
    dc = huff_codes(DC_BITS, DC_VALS)
    bw, bh = (w + 7) // 8, (h + 7) // 8
    pred = [0, 0, 0]
    acc = bits = 0
    data = bytearray()

    def put(code, length):
        nonlocal acc, bits
        for i in range(length - 1, -1, -1):
            acc = (acc << 1) | ((code >> i) & 1)
            bits += 1
            if bits == 8:
                data.append(acc)
                if acc == 0xFF:
                    data.append(0)
                acc = bits = 0

    for by in range(bh):
        for bx in range(bw):
            r, g, b = logo_rgb(bx * 8, by * 8)
            ycc = (0.299 * r + 0.587 * g + 0.114 * b,
                   128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
                   128 + 0.5 * r - 0.418688 * g - 0.081312 * b)
            for c in range(3):
                q = max(-128, min(127, round(ycc[c] - 128)))  # DC / 8 with quantiser 8
                diff = q - pred[c]
                pred[c] = q
                cat = abs(diff).bit_length()
                put(*dc[cat])
                if cat:
                    put(diff if diff > 0 else diff + (1 << cat) - 1, cat)
                put(0, 1)  # end of block: the only AC symbol, code "0"
    if bits:
        put((1 << (8 - bits)) - 1, 8 - bits)

    def seg(marker, body):
        return struct.pack(">HH", marker, len(body) + 2) + body

    jfif = seg(0xFFE0, b"JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    dqt = seg(0xFFDB, b"\x00" + bytes([8] + [16] * 63))
    sof = seg(0xFFC0, struct.pack(">BHHB", 8, h, w, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00")
    dht = seg(0xFFC4, b"\x00" + bytes(DC_BITS) + bytes(DC_VALS) + b"\x10" + bytes([1] + [0] * 15) + b"\x00")
    sos = seg(0xFFDA, b"\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00")
    body = jfif + dqt + sof + dht
    tail = sos + bytes(data) + b"\xff\xd9"
    pad = size - (2 + len(body) + len(tail)) - 4
    if pad < 0:
        raise SystemExit("logo too large")
    note = (b"Brackwell r310 Appliance logo " * 400)[:pad]
    return b"\xff\xd8" + body + seg(0xFFFE, note) + tail


def main():
    for name, (kind, size, width, rows) in ICONS.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(make_gif(name, kind, size, width, rows))
    with open(os.path.join(HERE, "brackwell.jpg"), "wb") as f:
        f.write(jpeg(8192))


if __name__ == "__main__":
    main()
