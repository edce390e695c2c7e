/* DwCoders - the MIME kit's content coders: base64, quoted-printable,
 * uuencode, BinHex 4.0 and AppleSingle/AppleDouble.
 *
 * Every encoder writes LF line ends.  Every decoder answers 0 when its input
 * was well formed and -1 when it was not, and always hands out what it could
 * decode (callers that ignore the answer still get the data).
 *
 * base64: lines of at most 72 characters, each ended by LF (the last too);
 * empty input gives empty output.  The decoder skips SP, TAB, CR and LF; a
 * quantum closed by "=" may be followed by more data (joined encodings
 * decode whole); missing final padding is accepted.  Errors: any other
 * character (skipped), "=" after fewer than two characters of a quantum,
 * a final quantum of a single character (its bits are dropped).
 * quoted-printable: the encoder writes "=XX" (upper-case hex) for bytes
 * outside 33..126, for "=", and for SP or TAB at a line's end; LF in the
 * data is a line break; CR is data ("=0D"), so CR LF comes back whole;
 * lines are at most 72 characters (soft breaks "=" LF); no line end is
 * added at the end.  The decoder undoes "=XX" (either case), removes soft
 * breaks ("=" followed by SP/TAB and a line end); a "=" that starts neither
 * is kept as it is and is an error.
 * uuencode: "begin <octal mode> <name>", lines of up to 45 bytes, "`", "end".
 * BinHex 4.0: the ":"-framed 6-bit text with run-length coding, the header
 * (name, type, creator, flags, fork lengths) and the three CRCs, each
 * checked; lengths are checked against the data before anything is taken.
 * AppleSingle/AppleDouble: decoding only; entry offsets and lengths are
 * checked against the data. */
#ifndef MIMEKIT_DWCODERS_H
#define MIMEKIT_DWCODERS_H

#include <cstdint>

#include "mimekit/DwString.h"

namespace mimekit {

/* DwEncodeBase64 - base64 of src into dest; answers 0. */
int DwEncodeBase64(const DwString &src, DwString &dest);
/* DwDecodeBase64 - bytes of base64 text src into dest; 0 or -1. */
int DwDecodeBase64(const DwString &src, DwString &dest);
/* DwEncodeQuotedPrintable - quoted-printable of src into dest; answers 0. */
int DwEncodeQuotedPrintable(const DwString &src, DwString &dest);
/* DwDecodeQuotedPrintable - bytes of quoted-printable src into dest; 0 or -1. */
int DwDecodeQuotedPrintable(const DwString &src, DwString &dest);

/* DwUuencode - one uuencoded file: name, mode and bytes. */
class DwUuencode {
public:
    void SetFileName(const DwString &name) { mFileName = name; }
    const DwString &FileName() const { return mFileName; }
    void SetFileMode(uint16_t mode) { mFileMode = mode; }
    uint16_t FileMode() const { return mFileMode; }
    void SetBinaryChars(const DwString &bytes) { mBinaryChars = bytes; }
    const DwString &BinaryChars() const { return mBinaryChars; }
    void SetAsciiChars(const DwString &text) { mAsciiChars = text; }
    const DwString &AsciiChars() const { return mAsciiChars; }
    /* Encode - AsciiChars from name, mode and BinaryChars. */
    void Encode();
    /* Decode - name, mode and BinaryChars from AsciiChars; 0, or -1 when
     * there is no "begin" line, a line holds a character outside the
     * alphabet, or the "end" line is missing. */
    int Decode();

private:
    DwString mFileName;
    uint16_t mFileMode = 0644;
    DwString mBinaryChars;
    DwString mAsciiChars;
};

/* DwBinhex - one BinHex 4.0 file. */
class DwBinhex {
public:
    void SetFileName(const DwString &name) { mFileName = name; }
    const DwString &FileName() const { return mFileName; }
    /* SetFileType, SetFileCreator - four bytes each (cut or NUL-padded). */
    void SetFileType(const DwString &type) { mFileType = type; }
    const DwString &FileType() const { return mFileType; }
    void SetFileCreator(const DwString &creator) { mFileCreator = creator; }
    const DwString &FileCreator() const { return mFileCreator; }
    void SetFlags(uint16_t flags) { mFlags = flags; }
    uint16_t Flags() const { return mFlags; }
    void SetDataFork(const DwString &bytes) { mDataFork = bytes; }
    const DwString &DataFork() const { return mDataFork; }
    void SetResourceFork(const DwString &bytes) { mResourceFork = bytes; }
    const DwString &ResourceFork() const { return mResourceFork; }
    void SetBinhexChars(const DwString &text) { mBinhexChars = text; }
    const DwString &BinhexChars() const { return mBinhexChars; }
    /* Encode - BinhexChars from the file's fields. */
    void Encode();
    /* Decode - the fields from BinhexChars; 0, or -1 for a text without the
     * frame, a character outside the alphabet, a bad run, a short file or a
     * CRC that does not match. */
    int Decode();

private:
    DwString mFileName;
    DwString mFileType = DwString(4, '\0');
    DwString mFileCreator = DwString(4, '\0');
    uint16_t mFlags = 0;
    DwString mDataFork;
    DwString mResourceFork;
    DwString mBinhexChars;
};

/* DwAppleFile - an AppleSingle or AppleDouble file, decoded. */
class DwAppleFile {
public:
    void SetPackedChars(const DwString &bytes) { mPacked = bytes; }
    const DwString &PackedChars() const { return mPacked; }
    /* Decode - the forks and name from PackedChars; 0, or -1 for a bad magic
     * number or version, or entries that reach past the data. */
    int Decode();
    bool IsAppleDouble() const { return mIsDouble; }
    const DwString &DataFork() const { return mDataFork; }
    const DwString &ResourceFork() const { return mResourceFork; }
    const DwString &FileName() const { return mFileName; }

private:
    DwString mPacked;
    bool mIsDouble = false;
    DwString mDataFork;
    DwString mResourceFork;
    DwString mFileName;
};

}  // namespace mimekit

#endif
