// dududid_cli - drives the message-cleaning library for the end-to-end tests
// and the benchmark: decomposes one message, prints the result and the part
// records as one JSON object, keeps copies of the part files, and on request
// applies a clean plan and writes the rebuilt message.
//
//   dududid_cli MESSAGE DESTDIR [options]
//     --keep DIR           copy part file k to DIR/k (1-based) before closing
//     --max-size N         maxAttachmentSize
//     --max-count N        maxAttachmentCount
//     --deny-ext A,B       denied name endings
//     --deny-name A,B      denied names
//     --kill               fKillAttachments
//     --alt                useAlternative
//     --plan K:ACTION[:FILE[:VIRUS]]  a clean-plan entry for part K
//     --out PATH           rebuild into PATH (cleanMessageIntoFname)
//     --textdir DIR --name NAME       replacement text files
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dududid/mimemsg.h"
#include "Reporter.h"
#include "zozu/logging.h"

using evrep::AbstractReporter;
using evrep::Reporter;

// Defines the reporter factory to return null, so this tool creates no reporter instance of its
// own.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}
// Log events sent through RVSendLog are discarded; the tool reports only through its JSON output
// and stderr.
void zozu::RVSendLog(EVENT_T, const char *, ...) {}

namespace {

std::string json(const char *s, size_t n)
{
    std::string o = "\"";
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

// A null pointer prints the bare JSON literal null, without quotes.
std::string json(const char *s)
{
    return s ? json(s, strlen(s)) : "null";
}

// Always returns at least one field. For example, "" gives {""}, "a,,b" gives "a", "" and "b", and
// a trailing separator gives a trailing empty field. When no separator is left, substr with npos
// takes the rest of the string.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        out.push_back(s.substr(b, e == std::string::npos ? e : e - b));
        if (e == std::string::npos)
            return out;
        b = e + 1;
    }
}

// Owns the strings and the null-terminated pointer array that the cfgrec points into. It must
// outlive the unmimeFromStream call that reads cmd, which holds &rec.
struct Rec {
    std::vector<std::string> args;
    std::vector<char *> argv;
    dududid::cfgrec rec{};
    dududid::cfgrec *make(const std::string &list)
    {
        args = split(list, ',');
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        rec.argc = static_cast<int>(args.size());
        rec.argv = argv.data();
        return &rec;
    }
};

}  // namespace

// Parses the options, decomposes the message and prints one JSON object. It then optionally
// applies plan entries and rebuilds. Exit status 2 means a usage or open error; otherwise the
// library's result goes into the JSON and the exit status is 0.
int main(int argc, char **argv)
{
    using namespace dududid;
    if (argc < 3) {
        fprintf(stderr, "usage: dududid_cli MESSAGE DESTDIR [options]\n");
        return 2;
    }
    // Zero-initialised, so every option not given stays 0 or null in the command.
    unMimeCmd cmd{};
    cmd.destDir = argv[2];
    Rec exts, names;
    std::string keep, out, textDir, name;
    std::vector<std::string> plans;
    // Options start after MESSAGE and DESTDIR, which are argv[1] and argv[2].
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        // Consumes the following argument as this option's value. If none is left, it exits with
        // status 2 instead of reading past argv.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--keep")
            keep = next();
        else if (a == "--max-size")
            cmd.maxAttachmentSize = static_cast<uint32_t>(std::stoul(next()));
        else if (a == "--max-count")
            cmd.maxAttachmentCount = static_cast<uint32_t>(std::stoul(next()));
        else if (a == "--deny-ext")
            cmd.deniedAttachExts = exts.make(next());
        else if (a == "--deny-name")
            cmd.deniedAttachNames = names.make(next());
        else if (a == "--kill")
            cmd.fKillAttachments = 1;
        else if (a == "--alt")
            cmd.useAlternative = 1;
        else if (a == "--plan")
            plans.push_back(next());
        else if (a == "--out")
            out = next();
        else if (a == "--textdir")
            textDir = next();
        else if (a == "--name")
            name = next();
        else {
            fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // Opened only after all options parsed, so a usage error never leaves the file open.
    FILE *in = fopen(argv[1], "r");
    if (!in) {
        perror(argv[1]);
        return 2;
    }
    mimeMsg msg = nullptr;
    // msg may still be null when decomposition fails; the result code is printed either way.
    int r = unmimeFromStream(in, &cmd, &msg);
    // The JSON object is written in pieces: the parts array opened here is closed together with
    // the "clean" field after any rebuild.
    printf("{\"result\": %d, \"parts\": [", r);
    if (msg) {
        for (int k = 0; k < msg->numParts; k++) {
            const mimePartStruct_T &p = msg->parts[k];
            // decodedName is printed with its stored length rather than up to a zero byte.
            printf("%s{\"myBoundaryOffset\": %ld, \"bodyOffset\": %ld, \"partSize\": %ld, \"fileName\": %s, "
                   "\"origName\": %s, \"nameSuffix\": %s, \"nameCharset\": %s, \"decodedName\": %s, "
                   "\"contentType\": %s, \"encoding\": %d, \"boundaryLevel\": %d, \"partAction\": %d}",
                   k ? ", " : "", p.myBoundaryOffset, p.bodyOffset, p.partSize, json(p.fileName).c_str(),
                   json(p.origName).c_str(), json(p.nameSuffix).c_str(), json(p.nameCharset).c_str(),
                   p.decodedName ? json(p.decodedName, p.decodedNameLen).c_str() : "null",
                   json(p.contentType).c_str(), p.encoding, p.boundaryLevel, static_cast<int>(p.partAction));
            // Copies are taken here because the part files belong to msg and are released by
            // unmimeClose. Copy errors go into ec and are ignored, so a failed copy does not stop
            // the run. Part k goes to DIR/k+1.
            if (!keep.empty() && p.fileName) {
                std::error_code ec;
                std::filesystem::copy_file(p.fileName, keep + "/" + std::to_string(k + 1),
                                           std::filesystem::copy_options::overwrite_existing, ec);
            }
        }
    }
    // Stays -1 in the output when no --out path was given.
    int cleaned = -1;
    if (msg && !plans.empty()) {
        for (const std::string &pl : plans) {
            // Each --plan has the form K:ACTION[:FILE[:VIRUS]]. For example, "2:3:/tmp/fixed:W"
            // targets parts[1] with action value 3, newFile "/tmp/fixed" and vName "W". A K
            // outside 1..numParts, or a part without a file, is skipped silently.
            std::vector<std::string> f = split(pl, ':');
            int k = std::stoi(f[0]) - 1;
            if (k < 0 || k >= msg->numParts || !msg->parts[k].fileName)
                continue;
            // A mutable copy, since partFileName is a non-const char pointer.
            std::string file = msg->parts[k].fileName;
            MimeCleanStruct entry{};
            // The entry's pointers refer to file and to f, both local to this iteration; they stay
            // valid through the parseCleanPlan call below.
            entry.partFileName = file.data();
            entry.eAction = static_cast<ECleanAction>(std::stoi(f[1]));
            // An empty FILE field, as in "2:3::W", leaves newFile null while still allowing a
            // virus name.
            if (f.size() > 2 && !f[2].empty())
                entry.newFile = f[2].data();
            if (f.size() > 3)
                entry.vName = f[3].data();
            parseCleanPlan(msg, &entry);
        }
    }
    // Empty --textdir or --name values are passed as null.
    if (msg && !out.empty())
        cleaned = cleanMessageIntoFname(msg, textDir.empty() ? nullptr : textDir.c_str(),
                                        name.empty() ? nullptr : name.c_str(), out.c_str());
    printf("], \"clean\": %d}\n", cleaned);
    // Releases the decomposed message before the input stream is closed.
    unmimeClose(&msg);
    fclose(in);
    return 0;
}
