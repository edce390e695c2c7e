/* JOXMIMEMsg - recognising, walking and rebuilding a MIME message. */
#include "JOXMIMEMsg.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "JOXDwStringStreamTransport.h"
#include "JOXMIMEAtt.h"
#include "JOXScanContext.h"
#include "MIMEProtocol.h"
#include "MIMEProtocolJapanese.h"
#include "MIMEResources.h"
#include "mimekit/DwFieldBody.h"

using joxsdk::IJOXMessage;
using joxsdk::IJOXScanContainer;
using joxsdk::IJOXScanObject;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_as_component;
using joxsdk::JOXDwStringStreamTransport;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXScanContext;
using joxsdk::ScanAction;
using enum joxsdk::ScanAction;

namespace mimeplugin {

using namespace mimekit;

namespace {

struct Warmth {
    const char *keyword;
    int weight;
};

const Warmth g_warmth[] = {{"to:", 2},      {"from:", 2},         {"received:", 1},
                           {"subject:", 2}, {"mime-version:", 3}, {"return-path:", 2},
                           {"date:", 1},    {"content-type:", 3}, {"bcc:", 2}};

constexpr long kProbeBytes = 3071;

}  // namespace

/* JOXMIMEMsg - an empty message of its own; holds the Shift-JIS table. */
JOXMIMEMsg::JOXMIMEMsg() : m_pMessage(new DwMessage())
{
    m_pEntity = m_pMessage;
    mimecharset::ConstructSJISTable();
}

/* ~JOXMIMEMsg - the table given back, an owned message freed. */
JOXMIMEMsg::~JOXMIMEMsg()
{
    mimecharset::DestroySJISTable();
    if (!m_bNotOwned)
        delete m_pMessage;
}

/* QueryInterface - the object, the container, the base and the mail view. */
JOXExtensibleComponent *JOXMIMEMsg::QueryInterface(const char *name)
{
    if (name == nullptr)
        return nullptr;
    if (std::strcmp(name, "JOXMIMEMsg") == 0)
        return jox_as_component(this);
    if (std::strcmp(name, "IJOXScanContainer") == 0 || std::strcmp(name, "IJOXScanHost") == 0)
        return IJOXScanContainer::QueryInterface(name);
    if (std::strcmp(name, "JOXBaseMIME") == 0)
        return JOXBaseMIME::QueryInterface(name);
    if (std::strcmp(name, "IJOXMessage") == 0)
        return IJOXMessage::QueryInterface(name);
    return IJOXScanContainer::QueryInterface(name);
}

/* Release - count - 1, deleting the object at 0. */
long JOXMIMEMsg::Release()
{
    long count = --m_nRefCount;
    if (count == 0)
        delete this;
    return count;
}

/* CanRepresent - a header block scored by its first keywords; the stream
 * is left where it was. */
int JOXMIMEMsg::CanRepresent(IJOXStreamTransport &stream)
{
    IJOXStreamTransport::RecommendedBaseType base = stream.GetRecommendedBase();
    if (base == IJOXStreamTransport::RB_WIDE)
        return 0;
    long here = stream.CanSeekTell() ? stream.tell() : -1;
    std::string probe(static_cast<size_t>(kProbeBytes), '\0');
    long got = 0;
    while (got < kProbeBytes) {
        long n = stream.read(reinterpret_cast<unsigned char *>(probe.data()) + got, kProbeBytes - got);
        if (n <= 0)
            break;
        got += n;
    }
    if (here >= 0)
        stream.seek(here);
    probe.resize(static_cast<size_t>(got));
    if (got < 8 || probe[0] == '\r' || probe[0] == '\n' || probe[0] == ' ')
        return 0;
    if (base != IJOXStreamTransport::RB_NARROW) {
        for (size_t i = 0; i < std::min<size_t>(20, probe.size()); ++i) {
            unsigned char c = static_cast<unsigned char>(probe[i]);
            if (c < 0x01 || c > 0x7F)
                return 0;
        }
    }
    probe.resize(std::strlen(probe.c_str()));
    size_t cut = probe.find("\n\n");
    if (cut == std::string::npos)
        cut = probe.find("\r\n\r\n");
    if (cut == std::string::npos)
        return 0;
    probe.resize(cut);
    std::string lower = probe;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    int score = 0;
    for (const Warmth &row : g_warmth) {
        size_t at = lower.find(row.keyword);
        if (at == std::string::npos)
            continue;
        if (at == 0 || lower[at - 1] == '\n')
            score += row.weight;
        if (score > 6) {
            DwMessage message(DwString(probe.data(), probe.size()) + "\r\n\r\n");
            message.Parse();
            return message.Headers().NumFields() > 0 ? 2 : 0;
        }
    }
    return 0;
}

/* SetupFromStream - parse the stream; modifiable unless it is read-only
 * and there is no other output. */
void JOXMIMEMsg::SetupFromStream(IJOXStreamTransport *stream)
{
    m_pInput = stream;
    m_bCanModify = m_pOutput != nullptr || (stream != nullptr && !stream->IsReadOnly());
    if (stream != nullptr)
        static_cast<IJOXMessage *>(this)->Initialise(*stream);
}

/* SetAlternativeOutputStream - write a rebuilt message there. */
void JOXMIMEMsg::SetAlternativeOutputStream(IJOXStreamTransport *stream)
{
    m_pOutput = stream;
    m_bCanModify = true;
}

/* Initialise - the whole stream, parsed. */
int JOXMIMEMsg::Initialise(IJOXStreamTransport &stream)
{
    JOXDwStringStreamTransport copy(IJOXStreamTransport::RB_NARROW, kPadded);
    copy.CopyData(stream);
    return Initialise(copy.Content());
}

/* Initialise - a new message of its own parsed from text. */
int JOXMIMEMsg::Initialise(const DwString &text)
{
    if (!m_bNotOwned)
        delete m_pMessage;
    m_pMessage = nullptr;
    m_pMessage = new DwMessage(text);
    m_bNotOwned = false;
    m_pEntity = m_pMessage;
    m_pMessage->Parse();
    DeterminePrimaryCharSet();
    return 0;
}

/* Initialise - the caller's message, parsed, not owned. */
int JOXMIMEMsg::Initialise(DwMessage *message)
{
    if (message == nullptr)
        return 1;
    if (!m_bNotOwned)
        delete m_pMessage;
    m_pMessage = message;
    m_bNotOwned = true;
    m_pEntity = m_pMessage;
    m_pMessage->Parse();
    DeterminePrimaryCharSet();
    return 0;
}

/* RetrieveAsStream - the text as held into out. */
bool JOXMIMEMsg::RetrieveAsStream(IJOXStreamTransport &out)
{
    JOXDwStringStreamTransport text(Message().AsString(), IJOXStreamTransport::RB_NARROW, kPadded);
    return out.CopyData(text);
}

/* Retrieve - the assembled text. */
void JOXMIMEMsg::Retrieve(DwString &out)
{
    Message().Assemble();
    out = Message().AsString();
}

/* DeterminePrimaryCharSet - the first charset of the first text parts, two
 * levels deep; us-ascii and iso-8859-1 count as none. */
void JOXMIMEMsg::DeterminePrimaryCharSet()
{
    DwString charset;
    DwBody &body = Message().Body();
    if (body.NumBodyParts() == 0) {
        GetCharSet(Message().Headers(), charset);
    } else {
        for (int i = 0; i < body.NumBodyParts() && charset.empty(); ++i) {
            DwBodyPart &part = body.BodyPartAt(i);
            if (part.Body().NumBodyParts() == 0) {
                GetCharSet(part.Headers(), charset);
                continue;
            }
            for (int k = 0; k < part.Body().NumBodyParts() && charset.empty(); ++k)
                GetCharSet(part.Body().BodyPartAt(k).Headers(), charset);
        }
    }
    if (charset.view() == "us-ascii" || charset.view() == "iso-8859-1")
        charset = DwString();
    SetPrimaryCharSet(charset.c_str());
}

/* FindFirst - the first child; the position packs the top-level index (low
 * 16 bits) and the sub-parts handed out of it (high 16 bits). */
IJOXScanObject *JOXMIMEMsg::FindFirst(long &position)
{
    position = 0;
    DwBody &body = Message().Body();
    if (body.NumBodyParts() == 0)
        return new JOXMIMEAtt(m_pMessage, JOXMIMEAtt::SINGLE_PART);
    DwBodyPart &first = body.BodyPartAt(0);
    if (first.Body().NumBodyParts() > 0) {
        position = 0x10000;
        return new JOXMIMEAtt(&first.Body().BodyPartAt(0), JOXMIMEAtt::MULTIPART_MEMBER);
    }
    return new JOXMIMEAtt(&first, JOXMIMEAtt::MULTIPART_MEMBER);
}

/* FindNext - the next sub-part of the current part, else the next part. */
IJOXScanObject *JOXMIMEMsg::FindNext(long &position)
{
    DwBody &body = Message().Body();
    if (body.NumBodyParts() == 0)
        return nullptr;
    int i = static_cast<int>(position & 0xFFFF);
    int k = static_cast<int>((position >> 16) & 0xFFFF);
    if (k > 0 && i < body.NumBodyParts() && body.BodyPartAt(i).Body().NumBodyParts() > k) {
        position = (static_cast<long>(k + 1) << 16) + i;
        return new JOXMIMEAtt(&body.BodyPartAt(i).Body().BodyPartAt(k), JOXMIMEAtt::MULTIPART_MEMBER);
    }
    int next = i + 1;
    if (next >= body.NumBodyParts() || next > 0xFFFF)
        return nullptr;
    DwBodyPart &part = body.BodyPartAt(next);
    if (part.Body().NumBodyParts() > 0) {
        position = 0x10000 + next;
        return new JOXMIMEAtt(&part.Body().BodyPartAt(0), JOXMIMEAtt::MULTIPART_MEMBER);
    }
    position = next;
    return new JOXMIMEAtt(&part, JOXMIMEAtt::MULTIPART_MEMBER);
}

/* GetNumChildObjects - the children counted by walking them. */
int JOXMIMEMsg::GetNumChildObjects()
{
    int count = 0;
    long position = 0;
    for (IJOXScanObject *child = FindFirst(position); child != nullptr; child = FindNext(position)) {
        ++count;
        child->Release();
    }
    return count;
}

/* Scan - header fields, then every part; the message is written once,
 * after the walk, and only when a part changed. */
ScanAction JOXMIMEMsg::Scan(IJOXScanPolicy &policy)
{
    JOXScanContext mail(policy, "MAILMSG", L"", -1);
    JOXScanContext mime(policy, "MIME", L"", -1);
    if (Message().Headers().NumFields() == 0) {
        RaiseConversionError(policy);
        return JOX_SCAN_FAILED;
    }
    try {
        ScanFullHdr(policy);
        ScanSubject(policy);
        ScanSender(policy);
        ScanRecipients(policy);
    } catch (const mimecharset::CBadMIMEConversionException &) {
        RaiseConversionError(policy);
        return JOX_SCAN_FAILED;
    }
    int attachment = 0;
    m_bModified = false;
    bool failed = false;
    bool notWritten = false;
    long position = 0;
    for (IJOXScanObject *child = FindFirst(position); child != nullptr; child = FindNext(position)) {
        auto *part = reinterpret_cast<JOXMIMEAtt *>(child->QueryInterface("JOXMIMEAtt"));
        if (!part->IsBody())
            part->SetAttachmentIndex(++attachment);
        part->SetPrimaryCharSet(GetPrimaryCharSet());
        part->CanModify(m_bCanModify);
        ScanAction action = JOX_SCAN_FAILED;
        try {
            action = part->Scan(policy);
        } catch (...) {
            child->Release();
            throw;
        }
        child->Release();
        if (action == JOX_SCAN_FAILED) {
            failed = true;
            break;
        }
        if (action == JOX_SCAN_CHANGED || action == JOX_SCAN_CHANGED_WRITE)
            m_bModified = true;
        else if (action == JOX_SCAN_CHANGED_NOWRITE || action == JOX_SCAN_REPLACE_WARNING)
            notWritten = true;
    }
    if (failed)
        return JOX_SCAN_FAILED;
    if (m_bModified)
        return MakeModification() && !notWritten ? JOX_SCAN_CHANGED : JOX_SCAN_CHANGED_NOWRITE;
    return notWritten ? JOX_SCAN_CHANGED_NOWRITE : JOX_SCAN_UNCHANGED;
}

/* MakeModification - the target is never emptied before the copy: the copy
 * itself replaces its content, and a copy that fails answers false. */
bool JOXMIMEMsg::MakeModification()
{
    if (!m_bCanModify)
        return false;
    Message().Assemble();
    JOXDwStringStreamTransport text(Message().AsString(), IJOXStreamTransport::RB_NARROW, kPadded);
    IJOXStreamTransport *target = m_pOutput != nullptr ? m_pOutput : m_pInput;
    if (target == nullptr || target->IsReadOnly())
        return false;
    target->seek(0);
    if (!target->CopyData(text))
        return false;
    target->seek(target->size());
    if (!target->put('\n'))
        return false;
    target->seteof();
    return true;
}

/* IsSigned - the Content-Type text holds "signed". */
int JOXMIMEMsg::IsSigned()
{
    DwField *field = Message().Headers().FindField("Content-Type");
    return field != nullptr && field->FieldBodyStr().view().find("signed") != std::string_view::npos;
}

/* IsEncrypted - the Content-Type text holds "encrypted". */
int JOXMIMEMsg::IsEncrypted()
{
    DwField *field = Message().Headers().FindField("Content-Type");
    return field != nullptr && field->FieldBodyStr().view().find("encrypted") != std::string_view::npos;
}

}  // namespace mimeplugin
