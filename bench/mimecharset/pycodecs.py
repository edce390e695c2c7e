"""pycodecs - the Python side of the charset benchmark.

  pycodecs.py gen DIR           write the inputs (sjis.bin, jis.bin,
                                cp1251.bin, header.txt) into DIR
  pycodecs.py time FILE KIND N  decode FILE N times with Python (KIND:
                                cp932, iso2022_jp, cp1251 or header) and
                                print the seconds of the fastest decode"""
import base64
import os
import sys
import time
from email.header import decode_header

JA = ('日本語の電子メールです。カタカナ、ひらがな、漢字と ASCII text 123 を含みます。'
      '会議の資料を添付しますので、ご確認ください。\r\n')
RU = 'Съешь же ещё этих мягких французских булок, да выпей чаю. Привет, мир!\r\n'
MB = 1 << 20


def fill(text, codec):
    """fill - text repeated to about one megabyte in codec."""
    line = text.encode(codec)
    return line * (MB // len(line) + 1)


def gen(directory):
    with open(os.path.join(directory, 'sjis.bin'), 'wb') as f:
        f.write(fill(JA, 'cp932'))
    with open(os.path.join(directory, 'jis.bin'), 'wb') as f:
        f.write(fill(JA, 'iso2022_jp'))
    with open(os.path.join(directory, 'cp1251.bin'), 'wb') as f:
        f.write(fill(RU, 'cp1251'))
    words = []
    for i in range(100):
        cs = ('utf-8', 'iso-2022-jp', 'windows-1251', 'iso-8859-1')[i % 4]
        text = {'utf-8': 'Grüße 日本 %d' % i, 'iso-2022-jp': '日本語%d' % i,
                'windows-1251': 'Привет %d' % i, 'iso-8859-1': 'café %d' % i}[cs]
        words.append('=?%s?B?%s?=' % (cs, base64.b64encode(text.encode(cs)).decode()))
    with open(os.path.join(directory, 'header.txt'), 'w') as f:
        f.write(' '.join(words))


def decode_value(value):
    """decode_value - a header value as the mail reader sees it."""
    return ''.join(c if isinstance(c, str) else c.decode(cs or 'latin-1', 'replace')
                   for c, cs in decode_header(value))


def timing(path, kind, n):
    with open(path, 'rb') as f:
        data = f.read()
    if kind == 'header':
        value = data.decode('latin-1')
        fn = lambda: decode_value(value)
    else:
        fn = lambda: data.decode(kind, 'replace')
    best = None
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        t = time.perf_counter() - t0
        best = t if best is None or t < best else best
    print('%.9f' % best)


if __name__ == '__main__':
    if sys.argv[1] == 'gen':
        gen(sys.argv[2])
    else:
        timing(sys.argv[2], sys.argv[3], int(sys.argv[4]))
