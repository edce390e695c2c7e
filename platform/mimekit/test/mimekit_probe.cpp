/* mimekit_probe - drives the MIME kit for the tests that hold it against
 * Python's email package and coders.
 *
 *   mimekit_probe roundtrip FILE           parse, assemble, print the text
 *   mimekit_probe rebuild FILE             the same with every entity, header
 *                                          block, field and body rebuilt
 *   mimekit_probe tree FILE                the part tree as JSON (hex bytes)
 *   mimekit_probe edit FILE PATH NAME VAL  set field NAME of the entity at
 *                                          PATH ("" top, "0.1" part 1 of
 *                                          part 0), assemble, print
 *   mimekit_probe CODER < input            JSON {"rc","out","name"}; CODER
 *                                          is b64enc b64dec qpenc qpdec
 *                                          uuenc uudec hqxenc hqxdec
 *
 * Byte strings go out in hex so that JSON needs no escaping. */
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "mimekit/mimekit.h"

using namespace mimekit;

namespace {

/* hex - lower-case hex of the bytes. */
std::string hex(const DwString &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

/* readAll - a file's bytes ("-" for standard input). */
DwString readAll(const std::string &path)
{
    std::string data;
    if (path == "-") {
        data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(path, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return DwString(data);
}

void writeAll(const DwString &s)
{
    fwrite(s.data(), 1, s.size(), stdout);
}

/* decodedPayload - the body bytes with the transfer encoding undone. */
DwString decodedPayload(DwEntity &e)
{
    const DwString &raw = e.Body().AsString();
    if (!e.Headers().HasContentTransferEncoding())
        return raw;
    DwMechanism &m = e.Headers().ContentTransferEncoding();
    DwString out;
    switch (m.AsEnum()) {
    case DwMime::kCteBase64:
        DwDecodeBase64(raw, out);
        return out;
    case DwMime::kCteQuotedPrintable:
        DwDecodeQuotedPrintable(raw, out);
        return out;
    default:
        break;
    }
    DwString name(m.AsString());
    name.Trim();
    name.ConvertToLowerCase();
    if (name == "x-uuencode" || name == "uuencode" || name == "uue" || name == "x-uue") {
        DwUuencode uu;
        uu.SetAsciiChars(raw);
        if (uu.Decode() == 0)
            return uu.BinaryChars();
    }
    return raw;
}

/* tree - JSON of one entity and what it holds. */
void tree(DwEntity &e, std::ostringstream &out)
{
    DwHeaders &h = e.Headers();
    DwString type = "text/plain";
    DwString filename, charset;
    if (h.HasContentType() && !h.ContentType().SubtypeStr().empty()) {
        type = h.ContentType().TypeStr() + "/" + h.ContentType().SubtypeStr();
        type.ConvertToLowerCase();
        charset = h.ContentType().ParamValue("charset");
    }
    if (!h.HasContentType() && e.Body().Message())
        type = "message/rfc822";
    if (h.HasContentDisposition())
        filename = h.ContentDisposition().Filename();
    if (filename.empty() && h.HasContentType())
        filename = h.ContentType().Name();
    out << "{\"type\":\"" << hex(type) << "\",\"filename\":\"" << hex(filename) << "\",\"charset\":\""
        << hex(charset) << "\",\"nfields\":" << h.NumFields();
    DwBody &b = e.Body();
    if (b.Message()) {
        out << ",\"message\":";
        tree(*b.Message(), out);
    } else if (b.NumBodyParts() > 0) {
        out << ",\"parts\":[";
        for (int i = 0; i < b.NumBodyParts(); ++i) {
            if (i)
                out << ",";
            tree(b.BodyPartAt(i), out);
        }
        out << "]";
    } else {
        out << ",\"payload\":\"" << hex(decodedPayload(e)) << "\"";
    }
    out << "}";
}

/* markAll - mark every entity, header block, field and body modified, so
 * that assembly rebuilds the whole tree from its pieces. */
void markAll(DwEntity &e)
{
    for (int i = 0; i < e.Headers().NumFields(); ++i)
        e.Headers().FieldAt(i).SetModified();
    e.Headers().SetModified();
    e.Body().SetModified();
    if (e.Body().Message())
        markAll(*e.Body().Message());
    for (int i = 0; i < e.Body().NumBodyParts(); ++i)
        markAll(e.Body().BodyPartAt(i));
}

/* entityAt - the entity at a dotted path of part indexes. */
DwEntity *entityAt(DwEntity &root, const std::string &path)
{
    DwEntity *e = &root;
    std::stringstream ss(path);
    std::string item;
    while (std::getline(ss, item, '.')) {
        if (item.empty())
            continue;
        if (item == "m") {
            e = e->Body().Message();
        } else {
            int i = std::stoi(item);
            if (i >= e->Body().NumBodyParts())
                return nullptr;
            e = &e->Body().BodyPartAt(i);
        }
        if (!e)
            return nullptr;
    }
    return e;
}

int coder(const std::string &cmd, const std::string &arg)
{
    DwString in = readAll("-");
    DwString out, name;
    int rc = 0;
    if (cmd == "b64enc") {
        rc = DwEncodeBase64(in, out);
    } else if (cmd == "b64dec") {
        rc = DwDecodeBase64(in, out);
    } else if (cmd == "qpenc") {
        rc = DwEncodeQuotedPrintable(in, out);
    } else if (cmd == "qpdec") {
        rc = DwDecodeQuotedPrintable(in, out);
    } else if (cmd == "uuenc") {
        DwUuencode uu;
        uu.SetFileName(DwString(arg));
        uu.SetFileMode(0644);
        uu.SetBinaryChars(in);
        uu.Encode();
        out = uu.AsciiChars();
    } else if (cmd == "uudec") {
        DwUuencode uu;
        uu.SetAsciiChars(in);
        rc = uu.Decode();
        out = uu.BinaryChars();
        name = uu.FileName();
    } else if (cmd == "hqxenc") {
        DwBinhex hqx;
        hqx.SetFileName(DwString(arg));
        hqx.SetFileType("TEXT");
        hqx.SetFileCreator("ttxt");
        hqx.SetDataFork(in);
        hqx.SetResourceFork("rsrc");
        hqx.Encode();
        out = hqx.BinhexChars();
    } else if (cmd == "hqxdec") {
        DwBinhex hqx;
        hqx.SetBinhexChars(in);
        rc = hqx.Decode();
        out = hqx.DataFork();
        name = hqx.FileName();
    } else {
        fprintf(stderr, "unknown command %s\n", cmd.c_str());
        return 2;
    }
    printf("{\"rc\":%d,\"out\":\"%s\",\"name\":\"%s\"}\n", rc, hex(out).c_str(), hex(name).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: mimekit_probe roundtrip|tree|edit|CODER ...\n");
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "roundtrip" || cmd == "rebuild" || cmd == "tree" || cmd == "edit") {
        if (argc < 3)
            return 2;
        DwMessage msg(readAll(argv[2]));
        msg.Parse();
        if (cmd == "tree") {
            std::ostringstream out;
            tree(msg, out);
            printf("%s\n", out.str().c_str());
            return 0;
        }
        if (cmd == "edit") {
            if (argc < 6)
                return 2;
            DwEntity *e = entityAt(msg, argv[3]);
            if (!e) {
                fprintf(stderr, "no entity at %s\n", argv[3]);
                return 1;
            }
            DwField *f = e->Headers().FindField(argv[4]);
            if (f) {
                f->SetFieldBodyStr(DwString(argv[5]));
            } else {
                e->Headers().FieldBody(DwString(argv[4])).FromString(DwString(argv[5]));
            }
        }
        if (cmd == "rebuild")
            markAll(msg);
        msg.Assemble();
        writeAll(msg.AsString());
        return 0;
    }
    return coder(cmd, argc > 2 ? argv[2] : "");
}
