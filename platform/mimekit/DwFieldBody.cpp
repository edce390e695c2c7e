/* DwFieldBody - unstructured text, encoded words, parameters, media type,
 * disposition and transfer encoding (see DwFieldBody.h).
 *
 * The parsers are tolerant: whatever the value holds, they keep the text
 * and pick out what they can; folding line ends read as white space. */
#include "mimekit/DwFieldBody.h"

#include <algorithm>
#include <map>
#include <random>

#include "MimeText.h"
#include "mimekit/DwCoders.h"

namespace mimekit {

using namespace mimetext;

// ---------------------------------------------------------------- DwFieldBody

DwFieldBody::DwFieldBody(const DwString &text, DwMessageComponent *parent)
    : DwMessageComponent(kCidFieldBody, text, parent)
{}

DwFieldBody::DwFieldBody(int classId, const DwString &text, DwMessageComponent *parent)
    : DwMessageComponent(classId, text, parent)
{}

std::unique_ptr<DwMessageComponent> DwFieldBody::Clone() const
{
    return std::make_unique<DwFieldBody>(*this);
}

// -------------------------------------------------------------- DwEncodedWord

bool DwEncodedWord::Parse(const DwString &word)
{
    // Accepts only "=?charset?X?text?=" of at least 8 bytes, with no space or control byte
    // anywhere and no '?' in the text. On failure the members keep their old values.
    size_t n = word.size();
    if (n < 8 || word[0] != '=' || word[1] != '?' || word[n - 2] != '?' || word[n - 1] != '=')
        return false;
    size_t q1 = word.find('?', 2);
    // q1 == 2 rejects an empty charset. The '?' required at q1+2 makes the encoding exactly one
    // character.
    if (q1 == DwString::npos || q1 == 2 || q1 + 2 >= n - 2 || word[q1 + 2] != '?')
        return false;
    for (size_t i = 0; i < n; ++i)
        if (IsSpace(word[i]) || static_cast<unsigned char>(word[i]) < 0x21)
            return false;
    DwString text = word.substr(q1 + 3, n - 2 - (q1 + 3));
    if (text.find('?') != DwString::npos)
        return false;
    DwString charset = word.substr(2, q1 - 2);
    size_t star = charset.find('*');  // RFC 2231 language suffix
    // For example, "utf-8*en" keeps charset "utf-8".
    if (star != DwString::npos)
        charset.truncate(star);
    mCharset = charset;
    char e = word[q1 + 1];
    // A lowercase letter is uppercased so 'b' and 'q' match the 'B' and 'Q' tests in DecodedText.
    mEncodingType = (e >= 'a' && e <= 'z') ? static_cast<char>(e - 32) : e;
    mEncodedText = text;
    return true;
}

void DwEncodedWord::SetEncodingType(char type)
{
    mEncodingType = (type >= 'a' && type <= 'z') ? static_cast<char>(type - 32) : type;
}

DwString DwEncodedWord::DecodedText() const
{
    DwString out;
    // Q decoding maps "_" to a space and "=XX" with two hex digits to one byte. For example,
    // "a=3Db_c" becomes "a=b c". An "=" without two hex digits is kept.
    if (mEncodingType == 'B') {
        DwDecodeBase64(mEncodedText, out);
    } else if (mEncodingType == 'Q') {
        out.reserve(mEncodedText.size());
        for (size_t i = 0; i < mEncodedText.size(); ++i) {
            char c = mEncodedText[i];
            int hi, lo;
            if (c == '_') {
                out += ' ';
            } else if (c == '=' && i + 2 < mEncodedText.size() && (hi = HexValue(mEncodedText[i + 1])) >= 0 &&
                       (lo = HexValue(mEncodedText[i + 2])) >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                out += c;
            }
        }
    } else {
        // Any other encoding letter yields the text undecoded.
        out = mEncodedText;
    }
    return out;
}

void DwEncodedWord::SetDecodedText(const DwString &bytes)
{
    // Encodes with the current type. 'B' gives base64 with its line breaks removed, since an
    // encoded word holds no white space. Every other type gets Q-style output.
    DwString out;
    if (mEncodingType == 'B') {
        DwEncodeBase64(bytes, out);
        DwString flat;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] != '\n')
                flat += out[i];
        out = flat;
    } else {
        static const char hex[] = "0123456789ABCDEF";
        // Only letters, digits and "!*+-/" pass unchanged; everything else, "_", "=" and "?"
        // included, becomes "=XX". For example, "a=b" gives "a=3Db".
        for (size_t i = 0; i < bytes.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c == ' ') {
                out += '_';
            } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
                out += static_cast<char>(c);
            } else {
                out += '=';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    }
    mEncodedText = out;
}

DwString DwEncodedWord::AsString() const
{
    // Rebuilt from the stored parts. It can differ from the parsed bytes, for example in the case
    // of the encoding letter.
    DwString s("=?");
    s += mCharset;
    s += '?';
    s += mEncodingType;
    s += '?';
    s += mEncodedText;
    s += "?=";
    return s;
}

// --------------------------------------------------------------------- DwText

DwText::DwText(const DwString &text, DwMessageComponent *parent) : DwFieldBody(kCidText, text, parent) {}

void DwText::Parse()
{
    // Collects encoded words only. mString stays as is, and plain text between words is not stored
    // separately.
    mWords.clear();
    const DwString &s = mString;
    size_t pos = 0;
    while ((pos = s.find("=?", pos)) != DwString::npos) {
        // A word ends at the "?=" after its charset and encoding; it holds
        // no white space.
        size_t q1 = s.find('?', pos + 2);
        // The "?=" search starts at the first text byte, past "?X?". The markers after the charset
        // therefore cannot end the word early.
        size_t end = (q1 != DwString::npos && q1 + 3 < s.size()) ? s.find("?=", q1 + 3) : DwString::npos;
        DwEncodedWord w;
        if (end != DwString::npos && w.Parse(s.substr(pos, end + 2 - pos))) {
            mWords.push_back(w);
            pos = end + 2;
        } else {
            // A failed candidate advances only two bytes, so an "=?" inside the rejected span can
            // still start a word.
            pos += 2;
        }
    }
}

std::unique_ptr<DwMessageComponent> DwText::Clone() const
{
    return std::make_unique<DwText>(*this);
}

// ---------------------------------------------------------------- DwParameter

DwParameter::DwParameter(const DwString &text, DwMessageComponent *parent)
    : DwMessageComponent(kCidParameter, text, parent)
{
    // Empty text leaves attribute and value empty without parsing.
    if (!text.empty())
        Parse();
}

DwParameter::DwParameter(const DwParameter &other) = default;

DwParameter &DwParameter::operator=(const DwParameter &other) = default;

void DwParameter::Parse()
{
    // Splits at the first "=". For example, ` name = "a b" ` gives attribute "name" and value a b.
    // With no "=", the whole trimmed text is the attribute and the value is empty.
    size_t eq = mString.find('=');
    if (eq == DwString::npos) {
        mAttribute = mString;
        mAttribute.Trim();
        mValue.clear();
        return;
    }
    mAttribute = mString.substr(0, eq);
    mAttribute.Trim();
    DwString raw = mString.substr(eq + 1);
    raw.Trim();
    mValue = raw[0] == '"' ? Unquote(raw) : raw;
}

void DwParameter::Assemble()
{
    if (!mIsModified)
        return;
    DwString s(mAttribute);
    s += '=';
    s += QuoteIfNeeded(mValue);
    mString = s;
    mIsModified = false;
}

std::unique_ptr<DwMessageComponent> DwParameter::Clone() const
{
    return std::make_unique<DwParameter>(*this);
}

void DwParameter::SetAttribute(const DwString &attribute)
{
    mAttribute = KeepTokenChars(attribute);
    SetModified();
}

void DwParameter::SetValue(const DwString &value)
{
    mValue = DropLineBreaks(value);
    SetModified();
}

// ----------------------------------------------------------- DwParamFieldBody

DwParamFieldBody::DwParamFieldBody(int classId, const DwString &text, DwMessageComponent *parent)
    : DwFieldBody(classId, text, parent)
{}

DwParamFieldBody::DwParamFieldBody(const DwParamFieldBody &other) : DwFieldBody(other)
{
    // Each parameter is deep-copied and reparented, so the copy shares none with other.
    for (const auto &p : other.mParams) {
        mParams.push_back(std::make_unique<DwParameter>(*p));
        mParams.back()->SetParent(this);
    }
}

DwParamFieldBody &DwParamFieldBody::operator=(const DwParamFieldBody &other)
{
    if (this != &other) {
        DwFieldBody::operator=(other);
        mParams.clear();
        for (const auto &p : other.mParams) {
            mParams.push_back(std::make_unique<DwParameter>(*p));
            mParams.back()->SetParent(this);
        }
    }
    return *this;
}

void DwParamFieldBody::AddParameter(std::unique_ptr<DwParameter> param)
{
    // A null parameter changes nothing. Otherwise it is appended and owned here.
    if (!param)
        return;
    param->SetParent(this);
    mParams.push_back(std::move(param));
    SetModified();
}

std::unique_ptr<DwParameter> DwParamFieldBody::RemoveParameterAt(int i)
{
    if (i < 0 || static_cast<size_t>(i) >= mParams.size())
        return nullptr;
    std::unique_ptr<DwParameter> p = std::move(mParams[static_cast<size_t>(i)]);
    mParams.erase(mParams.begin() + i);
    p->SetParent(nullptr);
    SetModified();
    return p;
}

void DwParamFieldBody::DeleteParameterList()
{
    mParams.clear();
    SetModified();
}

namespace {

/* rfc2231Piece - whether attr names a piece of the RFC 2231 value of name:
 * "name*", "name*N" or "name*N*"; sets the index (-1 for "name*") and
 * whether the piece is percent-encoded. */
bool rfc2231Piece(const DwString &attr, const char *name, int &index, bool &encoded)
{
    // Worked cases for name "filename": "filename*" gives index -1, encoded; "filename*0" gives 0,
    // not encoded; "filename*1*" gives 1, encoded. Plain "filename", "filename*x" and
    // "filename*0x" are not pieces. The name prefix is matched case-insensitively.
    size_t n = std::char_traits<char>::length(name);
    if (attr.size() <= n || DwStrncasecmp(attr, name, n) != 0 || attr[n] != '*')
        return false;
    if (attr.size() == n + 1) {
        index = -1;
        encoded = true;
        return true;
    }
    size_t i = n + 1;
    long v = 0;
    size_t digits = 0;
    // At most six digits are read, so the index fits an int. A seventh digit then fails the end
    // test below, and the attribute is not a piece.
    while (i < attr.size() && attr[i] >= '0' && attr[i] <= '9' && digits < 6) {
        v = v * 10 + (attr[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0)
        return false;
    if (i == attr.size()) {
        encoded = false;
    } else if (i + 1 == attr.size() && attr[i] == '*') {
        encoded = true;
    } else {
        return false;
    }
    index = static_cast<int>(v);
    return true;
}

/* percentDecode - undo %XX escapes. */
DwString percentDecode(const DwString &s)
{
    // For example, "a%20b" becomes "a b". A "%" not followed by two hex digits is kept literally.
    DwString out;
    for (size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < s.size() && (hi = HexValue(s[i + 1])) >= 0 &&
            (lo = HexValue(s[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

DwString DwParamFieldBody::ParamValue(const char *attribute) const
{
    // A plain parameter with the name, case ignored, wins. RFC 2231 pieces are joined only when
    // there is none.
    for (const auto &p : mParams)
        if (DwStrcasecmp(p->Attribute(), attribute) == 0)
            return p->Value();
    std::map<int, const DwParameter *> pieces;
    std::map<int, bool> enc;
    for (const auto &p : mParams) {
        int index;
        bool encoded;
        // The first parameter for each index wins and later duplicates are ignored. The std::map
        // keeps indices sorted, with "name*" (index -1) before "name*0".
        if (rfc2231Piece(p->Attribute(), attribute, index, encoded) && !pieces.count(index)) {
            pieces[index] = p.get();
            enc[index] = encoded;
        }
    }
    if (pieces.empty())
        return DwString();
    DwString charset;
    DwString bytes;
    bool first = true;
    // Joining starts at the lowest index and stops at the first gap. With pieces 0, 1 and 3, only
    // 0 and 1 are used.
    int expect = pieces.begin()->first;
    for (const auto &[index, p] : pieces) {
        if (index != expect)
            break;  // a gap ends the value
        expect = index + 1;
        DwString v = p->Value();
        if (enc[index]) {
            if (first) {
                // Only the first piece, when encoded, may carry the charset'language' prefix. For
                // example, "utf-8'en'a%20b" gives charset "utf-8" and bytes "a b".
                size_t a1 = v.find('\'');
                size_t a2 = a1 == DwString::npos ? DwString::npos : v.find('\'', a1 + 1);
                if (a2 != DwString::npos) {
                    charset = v.substr(0, a1);
                    v = v.substr(a2 + 1);
                }
            }
            bytes += percentDecode(v);
        } else {
            bytes += v;
        }
        first = false;
    }
    // An all-ASCII result is returned as raw bytes. Otherwise it is wrapped as one base64 encoded
    // word, with utf-8 assumed when no charset was given.
    bool ascii = true;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80)
            ascii = false;
    if (ascii)
        return bytes;
    DwEncodedWord w;
    w.SetCharset(charset.empty() ? DwString("utf-8") : charset);
    w.SetEncodingType('B');
    w.SetDecodedText(bytes);
    return w.AsString();
}

void DwParamFieldBody::SetParamValue(const char *attribute, const DwString &value)
{
    // All RFC 2231 pieces for the attribute are removed first. Walking backwards keeps the
    // remaining indices valid while erasing.
    for (size_t i = mParams.size(); i-- > 0;) {
        int index;
        bool encoded;
        if (rfc2231Piece(mParams[i]->Attribute(), attribute, index, encoded))
            mParams.erase(mParams.begin() + static_cast<long>(i));
    }
    for (auto &p : mParams) {
        // Only the first plain match is updated. A later plain parameter with the same name stays
        // as it was.
        if (DwStrcasecmp(p->Attribute(), attribute) == 0) {
            p->SetValue(value);
            return;
        }
    }
    auto p = std::make_unique<DwParameter>();
    p->SetAttribute(DwString(attribute));
    p->SetValue(value);
    AddParameter(std::move(p));
}

void DwParamFieldBody::ParseParams(size_t pos)
{
    // Splits the text from pos at each ";" outside double quotes. Inside quotes a backslash skips
    // the next byte, so `a="x;\"y"` stays one piece. Empty pieces, as in ";;", are dropped.
    mParams.clear();
    const DwString &s = mString;
    size_t n = s.size();
    while (pos < n) {
        size_t start = pos;
        bool quoted = false;
        while (pos < n) {
            char c = s[pos];
            if (quoted) {
                if (c == '\\')
                    ++pos;
                else if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == ';') {
                break;
            }
            ++pos;
        }
        // An unterminated quote runs to the end of text. std::min covers pos stepping past n after
        // a final backslash.
        DwString piece = s.substr(start, std::min(pos, n) - start);
        piece.Trim();
        if (!piece.empty())
            mParams.push_back(std::make_unique<DwParameter>(piece, this));
        ++pos;  // past the ";"
    }
}

DwString DwParamFieldBody::AssembleParams()
{
    // Each parameter is written as "; " plus its text, for example "; charset=utf-8", so the
    // caller's type goes first.
    DwString out;
    for (auto &p : mParams) {
        p->Assemble();
        out += "; ";
        out += p->AsString();
    }
    return out;
}

// ---------------------------------------------------------------- DwMediaType

DwMediaType::DwMediaType(const DwString &text, DwMessageComponent *parent)
    : DwParamFieldBody(kCidMediaType, text, parent)
{}

void DwMediaType::Parse()
{
    // Reads the type up to "/", ";", white space or "(", then an optional subtype after "/", then
    // parameters after the next ";". For example, "text / plain ; charset=x" gives "text", "plain"
    // and one parameter.
    const DwString &s = mString;
    size_t n = s.size();
    size_t i = 0;
    while (i < n && IsSpace(s[i]))
        ++i;
    size_t b = i;
    while (i < n && s[i] != '/' && s[i] != ';' && !IsSpace(s[i]) && s[i] != '(')
        ++i;
    mTypeStr = s.substr(b, i - b);
    while (i < n && IsSpace(s[i]))
        ++i;
    mSubtypeStr.clear();
    if (i < n && s[i] == '/') {
        ++i;
        while (i < n && IsSpace(s[i]))
            ++i;
        b = i;
        while (i < n && s[i] != ';' && !IsSpace(s[i]) && s[i] != '(')
            ++i;
        mSubtypeStr = s.substr(b, i - b);
    }
    // Text between the subtype and the ";", such as a comment, is skipped and not stored.
    size_t semi = s.find(';', i);
    if (semi != DwString::npos)
        ParseParams(semi + 1);
    else
        mParams.clear();
}

void DwMediaType::Assemble()
{
    if (!mIsModified)
        return;
    // A type with an empty subtype still gets the "/", as in "text/". Both empty with no
    // parameters gives empty text.
    DwString s(mTypeStr);
    if (mTypeStr.empty() && mSubtypeStr.empty() && !mParams.empty()) {
        // Parameters need a type before them; a field made only to carry
        // a name gets the type that a missing one stands for.
        s = "text/plain";
    } else if (!mSubtypeStr.empty() || !mTypeStr.empty()) {
        s += '/';
        s += mSubtypeStr;
    }
    s += AssembleParams();
    mString = s;
    mIsModified = false;
}

std::unique_ptr<DwMessageComponent> DwMediaType::Clone() const
{
    return std::make_unique<DwMediaType>(*this);
}

void DwMediaType::SetType(int type)
{
    mTypeStr = DwMime::TypeEnumToStr(type);
    SetModified();
}

void DwMediaType::SetSubtype(int subtype)
{
    mSubtypeStr = DwMime::SubtypeEnumToStr(subtype);
    SetModified();
}

void DwMediaType::SetTypeStr(const DwString &type)
{
    mTypeStr = KeepTokenChars(type);
    SetModified();
}

void DwMediaType::SetSubtypeStr(const DwString &subtype)
{
    mSubtypeStr = KeepTokenChars(subtype);
    SetModified();
}

void DwMediaType::CreateBoundary()
{
    // One generator per thread, seeded once from std::random_device. The boundary is the fixed
    // prefix "=_mk_" followed by 24 characters drawn from the 62 letters and digits.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char alnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    DwString b("=_mk_");
    for (int i = 0; i < 24; ++i)
        b += alnum[rng() % 62];
    SetBoundary(b);
}

// ---------------------------------------------------------- DwDispositionType

DwDispositionType::DwDispositionType(const DwString &text, DwMessageComponent *parent)
    : DwParamFieldBody(kCidDispositionType, text, parent)
{}

void DwDispositionType::Parse()
{
    // Reads the disposition token up to ";", white space or "(". Parameters follow the next ";".
    const DwString &s = mString;
    size_t n = s.size();
    size_t i = 0;
    while (i < n && IsSpace(s[i]))
        ++i;
    size_t b = i;
    while (i < n && s[i] != ';' && !IsSpace(s[i]) && s[i] != '(')
        ++i;
    mDispTypeStr = s.substr(b, i - b);
    size_t semi = s.find(';', i);
    if (semi != DwString::npos)
        ParseParams(semi + 1);
    else
        mParams.clear();
}

void DwDispositionType::Assemble()
{
    if (!mIsModified)
        return;
    // Parameters need a type before them: "attachment" is how a missing or
    // unknown one is read.
    DwString s = (mDispTypeStr.empty() && !mParams.empty()) ? DwString("attachment") : mDispTypeStr;
    s += AssembleParams();
    mString = s;
    mIsModified = false;
}

std::unique_ptr<DwMessageComponent> DwDispositionType::Clone() const
{
    return std::make_unique<DwDispositionType>(*this);
}

void DwDispositionType::SetDispositionType(int type)
{
    mDispTypeStr = DwMime::DispTypeEnumToStr(type);
    SetModified();
}

void DwDispositionType::SetDispositionTypeStr(const DwString &type)
{
    mDispTypeStr = KeepTokenChars(type);
    SetModified();
}

// ---------------------------------------------------------------- DwMechanism

DwMechanism::DwMechanism(const DwString &text, DwMessageComponent *parent)
    : DwFieldBody(kCidMechanism, text, parent)
{}

void DwMechanism::Parse()
{
    // Keeps only the first token; for example, " base64 (x)" gives "base64".
    const DwString &s = mString;
    size_t i = 0, n = s.size();
    while (i < n && IsSpace(s[i]))
        ++i;
    size_t b = i;
    while (i < n && !IsSpace(s[i]) && s[i] != ';' && s[i] != '(')
        ++i;
    mToken = s.substr(b, i - b);
}

void DwMechanism::Assemble()
{
    if (!mIsModified)
        return;
    // Once changed, only the token is written. Comments and trailing text from the parsed value
    // are not kept.
    mString = mToken;
    mIsModified = false;
}

std::unique_ptr<DwMessageComponent> DwMechanism::Clone() const
{
    return std::make_unique<DwMechanism>(*this);
}

void DwMechanism::FromEnum(int cte)
{
    mToken = DwMime::CteEnumToStr(cte);
    SetModified();
}

}  // namespace mimekit
