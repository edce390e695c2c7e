"""The charset decoders against Python's codecs and email.header.

One table: each row is a message part body or a header value, the oracle
that says what it must decode to, and, where our decoding deliberately
differs from the oracle, the reason.  mimecharset_probe decodes every row in
one run."""
import base64
import codecs
import os
import quopri
import subprocess
from email.header import decode_header

import pytest

PROBE = os.environ.get('MIMECHARSET_PROBE', '')

JA = '日本語のメールです。カタカナ、ひらがな、漢字と ASCII text 123.\r\n'
JA_KANA = 'ｱｲｳｴｵ ｶﾞｷﾞ ﾊﾟ'  # half-width katakana, voicing marks kept apart
RU = 'Съешь же ещё этих мягких французских булок, да выпей чаю.'
CAFE = 'café au lait, crème brûlée\r\n'


def part(headers, body):
    """part - the bytes of one MIME part."""
    head = ''.join('%s\r\n' % h for h in headers).encode('ascii')
    return head + b'\r\n' + body


def codec(name, errors='strict'):
    """codec - an oracle that decodes the whole body with one codec."""
    return lambda data: data.decode(name, errors)


def cp932_or_latin1(data):
    """cp932_or_latin1 - an unlabelled text file: Shift-JIS when it is
    well-formed Shift-JIS, else Latin-1 (nothing is dropped)."""
    try:
        return data.decode('cp932')
    except UnicodeDecodeError:
        return data.decode('latin-1')


def header_oracle(value):
    """header_oracle - email.header.decode_header, chunks joined."""
    out = []
    for chunk, charset in decode_header(value):
        if isinstance(chunk, str):
            out.append(chunk)
        else:
            out.append(chunk.decode(charset or 'latin-1', 'replace'))
    return ''.join(out)


def b64(data):
    return base64.encodebytes(data)


def qp(data):
    return quopri.encodestring(data)


def word(charset, enc, text):
    """word - one RFC 2047 encoded word of text in charset."""
    data = text.encode(charset)
    if enc == 'B':
        return '=?%s?B?%s?=' % (charset, base64.b64encode(data).decode())
    q = ''.join(chr(b) if (48 <= b <= 57 or 65 <= b <= 90 or 97 <= b <= 122) else
                ('_' if b == 32 else '=%02X' % b) for b in data)
    return '=?%s?Q?%s?=' % (charset, q)


# (id, kind, input, oracle input, oracle, None or (why we differ, what we give))
# kind "B": input is a part (bytes), the oracle decodes the given body bytes;
# kind "H": input is (default charset, value), the oracle gets the value.
ROWS = []


def body(rid, headers, raw, oracle, encoded=None, differs=None):
    ROWS.append((rid, 'B', part(headers, encoded if encoded is not None else raw), raw, oracle, differs))


def header(rid, value, oracle=header_oracle, charset='', differs=None):
    ROWS.append((rid, 'H', (charset, value), value, oracle, differs))


SJ = JA.encode('cp932')
body('sjis-8bit', ['Content-Type: text/plain; charset=Shift_JIS'], SJ, codec('cp932'))
body('sjis-base64', ['Content-Type: text/plain; charset="shift_jis"', 'Content-Transfer-Encoding: base64'],
     SJ, codec('cp932'), b64(SJ))
body('sjis-kana-nec-ibm-user', ['Content-Type: text/plain; charset=shift_jis'],
     JA_KANA.encode('cp932') + b' \x87\x40\xfa\x40\xfc\x4b\xf0\x40\xf9\xfc\x81\x60\x5c\x7e\xa0\xfd', codec('cp932'))
body('sjis-unmapped-pair-goes-on', ['Content-Type: text/plain; charset=shift_jis'],
     b'A\x85\x40B' + SJ, codec('cp932', 'replace'))
body('sjis-bad-trail-goes-on', ['Content-Type: text/plain; charset=shift_jis'],
     b'caf\xe9 au lait', codec('cp932', 'replace'))
body('sjis-nul-inside', ['Content-Type: text/plain; charset=shift_jis'], b'ab\x00' + SJ, codec('cp932'))
body('sjis-lead-last', ['Content-Type: text/plain; charset=shift_jis'], SJ + b'\x81', codec('cp932', 'replace'))
body('sjis-nec-selected-ibm-row', ['Content-Type: text/plain; charset=shift_jis'], b'A\xed\x40B\x87\x90\r\n',
     codec('cp932', 'replace'),
     differs=('rows 0xED/0xEE and the NEC duplicates in 0x87 are left out of the table, so that every '
              'character has one code: they decode to U+FFFD, while cp932 maps them',
              'A\ufffd@B\ufffd\ufffd\r\n'))

J = JA.replace('\r\n', '').encode('iso2022_jp') + b'\r\n'
body('iso2022jp-7bit', ['Content-Type: text/plain; charset=ISO-2022-JP'], J, codec('iso2022_jp'))
body('iso2022jp-qp', ['Content-Type: text/plain; charset=iso-2022-jp', 'Content-Transfer-Encoding: quoted-printable'],
     J, codec('iso2022_jp'), qp(J))
body('jis-label', ['Content-Type: text/plain; charset=jis'], J, codec('iso2022_jp'))
body('iso2022jp-wave-dash', ['Content-Type: text/plain; charset=iso-2022-jp'], '〜−'.encode('iso2022_jp'),
     codec('iso2022_jp'),
     differs=('JIS text goes through the code page 932 table, which gives 2141 and 215D the full-width '
              'forms U+FF5E and U+FF0D where the JIS X 0208 codec gives U+301C and U+2212', '\uff5e\uff0d'))

E = JA.encode('euc_jp')
body('eucjp-8bit', ['Content-Type: text/plain; charset=EUC-JP'], E, codec('euc_jp'))
body('eucjp-base64', ['Content-Type: text/plain; charset=euc-jp', 'Content-Transfer-Encoding: base64'],
     E, codec('euc_jp'), b64(E))
body('eucjp-jisx0212', ['Content-Type: text/plain; charset=euc-jp'], b'A\x8f\xb0\xa1B', codec('euc_jp'),
     differs=('JIS X 0212 characters (0x8F and two bytes) are not in the Shift-JIS table and become "??"',
              'A??B'))

U8 = (JA + RU + ' 😀 \u00e9').encode('utf-8')
body('utf8-8bit', ['Content-Type: text/plain; charset=UTF-8'], U8, codec('utf-8'))
body('utf8-qp', ['Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: quoted-printable'],
     U8, codec('utf-8'), qp(U8))
body('utf8-nul-inside', ['Content-Type: text/plain; charset=utf-8'], b'a\x00' + U8, codec('utf-8'))
body('utf8-invalid-goes-to-icu', ['Content-Type: text/plain; charset=utf-8'],
     b'ok \xc3\x28 \xe6\x97 \xf0\x9f\x98 end \xed\xa0\x80 \xc0\xaf ' + U8, codec('utf-8', 'replace'))

U7 = 'Hi Mom -☺-! 日本 😀 a+b'.encode('utf-7')
body('utf7', ['Content-Type: text/plain; charset=UTF-7'], U7, codec('utf-7'))
body('utf7-base64', ['Content-Type: text/plain; charset=utf-7', 'Content-Transfer-Encoding: base64'],
     U7, codec('utf-7'), b64(U7))

for cs, text in (('windows-1251', RU), ('koi8-r', RU), ('iso-8859-2', 'Żółć gęślą jaźń'),
                 ('iso-8859-7', 'Καλημέρα κόσμε'), ('big5', '中文電子郵件'), ('gb2312', '中文邮件测试'),
                 ('windows-1252', '“quotes” – € œ')):
    body('icu-' + cs, ['Content-Type: text/plain; charset=' + cs], text.encode(cs), codec(cs))
# Large single-byte bodies take the converter's byte table.
for cs, text in (('windows-1251', RU), ('koi8-r', RU), ('iso-8859-2', 'Żółć gęślą jaźń'), ('windows-1252', '“quotes” – € œ')):
    body('icu-large-' + cs, ['Content-Type: text/plain; charset=' + cs], (text + '\r\n').encode(cs) * 40, codec(cs))
for rid, times in (('icu-windows-1252-undefined-short', 1), ('icu-windows-1252-undefined-large', 600)):
    body(rid, ['Content-Type: text/plain; charset=windows-1252'], b'a\x81b' * times, codec('cp1252', 'replace'),
         differs=("ICU's windows-1252 gives the five bytes the code page leaves undefined as the C1 controls "
                  "(0x81 is U+0081), where Python's codec has no character for them", 'a\x81b' * times))
body('icu-windows-1251-qp', ['Content-Type: text/plain; charset=windows-1251',
                             'Content-Transfer-Encoding: quoted-printable'],
     RU.encode('cp1251'), codec('cp1251'), qp(RU.encode('cp1251')))

body('latin1-label', ['Content-Type: text/plain; charset=iso-8859-1'], CAFE.encode('latin-1'), codec('latin-1'))
body('us-ascii-label', ['Content-Type: text/plain; charset=us-ascii'], b'plain text\r\n', codec('latin-1'))
body('html-no-charset', ['Content-Type: text/html'], CAFE.encode('latin-1'), codec('latin-1'))
body('untyped-plain', [], CAFE.encode('latin-1'), codec('latin-1'))
body('untyped-embedded-jis', [], b'Hello ' + J, codec('iso2022_jp'))
body('untyped-embedded-utf7', [], b'Hi +AGEAYgBj- there', codec('utf-7'))
body('untyped-uuencoded', [], b'begin 644 a+b-c\nM86)C+2LO\n`\nend\n', codec('latin-1'))
body('textfile-utf8-bom', ['Content-Type: text/plain'], b'\xef\xbb\xbf' + U8, codec('utf-8'))
body('textfile-utf16le-bom', ['Content-Type: text/plain', 'Content-Transfer-Encoding: base64'],
     '\ufeff'.encode('utf-16-le') + (RU + '😀').encode('utf-16-le'), codec('utf-16-le'),
     b64('\ufeff'.encode('utf-16-le') + (RU + '😀').encode('utf-16-le')))
body('textfile-utf16be-bom', ['Content-Type: text/plain'], b'\xfe\xff' + JA.encode('utf-16-be'), codec('utf-16-be'))
body('textfile-sjis', ['Content-Type: text/plain'], SJ, cp932_or_latin1)
body('textfile-latin1-cafe', ['Content-Type: text/plain'], CAFE.encode('latin-1'), cp932_or_latin1)
body('textfile-latin1-nul', ['Content-Type: text/plain'], b'caf\xe9\x00 au lait', cp932_or_latin1)
body('textfile-jis', ['Content-Type: text/plain'], J, codec('iso2022_jp'))

header('utf8-b', '=?utf-8?B?w6k=?=')
header('latin1-q-underscore', '=?iso-8859-1?Q?a_b?=')
header('words-joined', 'Re: ' + word('utf-8', 'Q', 'café ') + ' ' + word('utf-8', 'Q', 'au lait') + ' [x]')
header('words-folded', word('utf-8', 'B', '日本語の') + '\r\n\t' + word('utf-8', 'B', 'メール') + '  end')
header('plain-between-words', word('utf-8', 'Q', 'a') + ' and ' + word('utf-8', 'Q', 'b'))
header('iso2022jp-b', 'Subject: ' + word('iso-2022-jp', 'B', '日本語のメール'))
header('sjis-b', word('shift_jis', 'B', '日本語のメール'))
header('eucjp-b', word('euc-jp', 'B', '日本語のメール'))
header('utf7-b', word('utf-7', 'B', 'Hi ☺ there'))
header('cp1251-q', word('windows-1251', 'Q', 'Привет') + ' ' + word('koi8-r', 'B', 'мир'))
header('gb2312-b', word('gb2312', 'B', '中文邮件'))
header('upper-case-names', '=?UTF-8?b?w6k=?= =?ISO-8859-1?q?=E9?=')
header('utf8-invalid-word', '=?utf-8?B?' + base64.b64encode(b'a\xc3\x28b').decode() + '?=')
header('plain-value', 'Quarterly report')
header('nocharset', 'Subject =?nocharset')
header('q-long-keeps-underscores', '=?us-ascii?Q?' + 'a_' * 40 + '?=',
       differs=('a Q word of 76 characters or more keeps its underscores; RFC 2047 words are at most 75',
                'a_' * 40))
header('raw-jis', JA.replace('\r\n', '').encode('iso2022_jp').decode('latin-1'),
       oracle=lambda v: v.encode('latin-1').decode('iso2022_jp'))
header('raw-utf7', 'a+AGEAYgBj-b', oracle=lambda v: v.encode().decode('utf-7'))
header('raw-utf7-plus-dash', 'a+-b', oracle=lambda v: v.encode().decode('utf-7'))
header('raw-8bit-default-charset', RU.encode('cp1251').decode('latin-1'), charset='windows-1251',
       oracle=lambda v: v.encode('latin-1').decode('cp1251'))
header('raw-8bit-no-charset', CAFE.strip(),
       oracle=lambda v: v)


@pytest.fixture(scope='module')
def answers():
    """answers - every row decoded in one probe run, by row id."""
    if not PROBE:
        pytest.skip('MIMECHARSET_PROBE is not set')
    lines = []
    for rid, kind, data, _, _, _ in ROWS:
        if kind == 'B':
            lines.append('B ' + data.hex())
        else:
            charset, value = data
            lines.append('H %s %s' % (charset.encode().hex() or '-', value.encode('latin-1').hex() or '-'))
    out = subprocess.run([PROBE], input='\n'.join(lines) + '\n', capture_output=True, text=True,
                         timeout=60, check=True).stdout.splitlines()
    assert len(out) == len(ROWS)
    result = {}
    for (rid, *_), line in zip(ROWS, out):
        result[rid] = bytes.fromhex(line[3:]).decode('utf-8') if line.startswith('OK') else None
    return result


@pytest.mark.parametrize('row', ROWS, ids=[r[0] for r in ROWS])
def test_decodes_like_python(row, answers):
    rid, kind, _, oracle_input, oracle, differs = row
    want = oracle(oracle_input)
    got = answers[rid]
    assert got is not None, 'the decoders raised their conversion error'
    if differs:
        why, ours = differs
        assert got != want, 'expected to differ from Python: ' + why
        assert got == ours
    else:
        assert got == want
