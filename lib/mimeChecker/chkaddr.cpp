/* chkaddr - the address header check: an address list must not hold an
 * address that a mail system could deliver to a program ("|command") or a
 * file ("/path").  A pipe or path that is the whole of a list element, or
 * sits inside angle brackets, is refused; one that is only a display word
 * before a normal angle-bracket address passes, and so do X.400 style
 * "/C=XX/..." addresses. */
#include <cstring>
#include <string>

#include "internal.h"

using evrep::ErrorMode;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace CVREX {

using namespace mimekit;

namespace {

constexpr int kMaxNesting = 10;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* refused - the flag set of a finished element means a forbidden address. */
bool refused(int flags)
{
    return (flags & 2) != 0 || flags == 1;
}

}  // namespace

int chkaddr(char *text)
{
    if (!text)
        return 0;
    const char *p = text;
    int flags = 0;
    while (*p) {
        if (*p == ',') {
            if (refused(flags))
                return -1;
            flags = 0;
            ++p;
            continue;
        }
        if (isSpace(*p)) {
            ++p;
            continue;
        }
        // One token: to the end, or to "," or white space outside brackets.
        char stack[kMaxNesting];
        int depth = 0;
        int kind = 1;
        const char *word = p;
        while (*p) {
            char c = *p;
            if (depth == 0 && (c == ',' || isSpace(c)))
                break;
            if (c == '\\') {
                ++p;
                if (*p)
                    ++p;
                continue;
            }
            if (c == '"') {
                ++p;
                while (*p && *p != '"') {
                    if (*p == '\\' && p[1])
                        ++p;
                    ++p;
                }
                if (*p)
                    ++p;
                continue;
            }
            if (depth > 0 && c == stack[depth - 1]) {
                --depth;
            } else if (c == '(' || c == '<') {
                if (depth == kMaxNesting)
                    return -1;
                stack[depth++] = c == '(' ? ')' : '>';
            }
            if (c == '!' || c == ':' || c == '<')
                word = p + 1;
            if (c == '<') {
                kind = 2;
                flags |= 4;
            }
            ++p;
        }
        while (*word == '"')
            ++word;
        if (*word == '|') {
            flags |= kind;
        } else if (*word == '/') {
            const char *q = word + 1;
            while (*q && !strchr("=/%@>,", *q) && !isSpace(*q))
                ++q;
            if (*q != '=' && !isSpace(*q))
                flags |= kind;
        }
    }
    return refused(flags) ? -1 : 0;
}

int do_chkaddr(DwString &value, const char *label)
{
    std::string copy = value.str();
    int r = chkaddr(copy.data());
    if (r == 0)
        return 0;
    if (ErrorMode)
        RVSendLog(EVNT_SVC_INFO, "%s Bad addresses %s", "do_chkaddr", value.c_str());
    CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_Unknown, "do_chkaddr")
        .Set(EPROP_IDENTITY, label)
        .Set(EPROP_ATTRIBUTE, value.c_str())
        .Set(EPROP_STATUS_CODE, static_cast<long>(r))
        .Raise();
    return -1;
}

int checkAddresses(DwEntity *entity)
{
    static const struct {
        const char *field;
        const char *label;
    } kHeaders[] = {
        {"Bcc", "Bcc"},
        {"Cc", "Cc"},
        {"From", "From"},
        {"Reply-To", "ReplyTo"},
        {"Resent-Bcc", "ResentBcc"},
        {"Resent-Cc", "ResentCc"},
        {"Resent-From", "ResentFrom"},
        {"Resent-Reply-To", "ResentReplyTo"},
        {"Resent-Sender", "ResentSender"},
        {"Resent-To", "ResentTo"},
        {"Return-Path", "ReturnPath"},
        {"Sender", "Sender"},
        {"To", "To"},
    };
    if (!entity)
        return 0;
    for (const auto &h : kHeaders) {
        DwField *f = entity->Headers().FindField(h.field);
        if (!f)
            continue;
        DwString value = f->FieldBodyStr();
        if (do_chkaddr(value, h.label) == -1)
            return -1;
    }
    return 0;
}

}  // namespace CVREX
