// The component model: one identity and one count through every view of a
// class that implements several interfaces, and the QueryInterface rules.
#include <gtest/gtest.h>

#include "IJOXMessage.h"
#include "IJOXScanHost.h"
#include "IJOXScanPolicy.h"
#include "JOXRefCounted.h"

using joxsdk::AttributeType;
using joxsdk::IJOXMessage;
using joxsdk::IJOXScanContainer;
using joxsdk::IJOXScanHost;
using joxsdk::IJOXScanObject;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_as_component;
using joxsdk::jox_query;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXRefCounted;
using joxsdk::ScanAction;
using enum joxsdk::ScanAction;

namespace {

// Counts destructor runs of both test classes; each test resets it before creating objects.
int g_destroyed = 0;

/* MessageLike - a container that is also a message, as the MIME message
 * object is. */
class MessageLike : public IJOXScanContainer, public IJOXMessage {
public:
    ~MessageLike() override { ++g_destroyed; }
    JOXExtensibleComponent *Clone() override { return new MessageLike(); }
    // The class's own name is tried first, then the container's views, then the message's.
    JOXExtensibleComponent *QueryInterface(const char *name) override
    {
        if (name != nullptr && std::strcmp(name, "MessageLike") == 0)
            return jox_as_component(this);
        // The container's answer for "JOXExtensibleComponent" is passed over, so that name is
        // resolved by the IJOXMessage base; strcmp is reached only when the container returned a
        // view.
        if (JOXExtensibleComponent *view = IJOXScanContainer::QueryInterface(name);
            view != nullptr && std::strcmp(name, "JOXExtensibleComponent") != 0)
            return view;
        return IJOXMessage::QueryInterface(name);
    }
    // One count serves every view, so AddRef or Release through any base pointer moves the same
    // number.
    long AddRef() override { return ++m_count; }
    long Release() override
    {
        // The count is read into a local before delete this, so the return value does not come
        // from freed members.
        long count = --m_count;
        if (count == 0)
            delete this;
        return count;
    }
    const char *GetClassName() override { return "MessageLike"; }
    // IJOXScanHost
    void *GetAttribute(const char *, AttributeType) override { return nullptr; }
    int CanRepresent(IJOXStreamTransport &) override { return 0; }
    void SetupFromStream(IJOXStreamTransport *) override {}
    void SetAlternativeOutputStream(IJOXStreamTransport *) override {}
    bool IsModified() override { return false; }
    ScanAction Scan(IJOXScanPolicy &) override { return JOX_SCAN_UNCHANGED; }
    const char *GetObjectType() override { return "MessageLike"; }
    // IJOXScanContainer
    void RemoveChildObject(int) override {}
    void ReplaceChildObject(int, IJOXScanObject *) override {}
    void InsertChildObject(IJOXScanObject *, int) override {}
    IJOXScanObject *FindFirst(long &) override { return nullptr; }
    IJOXScanObject *FindNext(long &) override { return nullptr; }
    int GetNumChildObjects() override { return 0; }
    // IJOXMessage
    int GetSize(long &size) override
    {
        size = 42;
        return 0;
    }
    int Initialise(IJOXStreamTransport &) override { return 1; }
    int Initialise(wchar_t *, wchar_t *, wchar_t *, IJOXStreamTransport &) override { return 1; }
    int GetTimeComposed(long &) override { return 1; }
    int GetTimeReceived(long &) override { return 1; }
    int GetSensitivity(JOXSensitivity &) override { return 1; }
    int SetSensitivity(JOXSensitivity) override { return 1; }
    int GetImportance(JOXImportance &) override { return 1; }
    int SetImportance(JOXImportance) override { return 1; }
    int GetReadStatus(bool &) override { return 1; }
    int SetReadStatus(bool) override { return 1; }
    int GetDeliveryReportFlag(bool &) override { return 1; }
    int SetDeliveryReportFlag(bool) override { return 1; }
    int GetReadReportFlag(bool &) override { return 1; }
    int SetReadReportFlag(bool) override { return 1; }
    int IsSigned() override { return 0; }
    int IsEncrypted() override { return 0; }
    int GetSender(wchar_t *, int) override { return 1; }
    int SetSender(wchar_t *) override { return 1; }
    int GetRecipients(wchar_t *, int) override { return 1; }
    int SetRecipients(wchar_t *) override { return 1; }
    int GetSubject(wchar_t *, long) override { return 1; }
    int SetSubject(wchar_t *) override { return 1; }
    int GetNumberofBodyTextTypes() override { return 0; }
    int GetBodyText(int, IJOXStreamTransport &) override { return 1; }
    int SetBodyText(int, IJOXStreamTransport &) override { return 1; }
    int AppendToBodyText(const wchar_t *) override { return 0; }

private:
    // Starts at 1 for the reference held by whoever called new, with no AddRef needed.
    long m_count = 1;
};

/* Counted - a one-interface component that takes its count from JOXRefCounted. */
class Counted : public JOXRefCounted<JOXExtensibleComponent> {
public:
    // Counted has no count of its own; AddRef and Release come from JOXRefCounted.
    ~Counted() override { ++g_destroyed; }
    JOXExtensibleComponent *Clone() override { return new Counted(); }
    const char *GetClassName() override { return "Counted"; }
};

}  // namespace

TEST(SdkComponent, SharedCountStartsAtOneAndDestroysAtZero)
{
    g_destroyed = 0;
    auto *counted = new Counted();
    // QueryInterface adds no reference here: the first AddRef answers 2, so the object started at
    // 1.
    JOXExtensibleComponent *root = counted->QueryInterface("JOXExtensibleComponent");
    EXPECT_EQ(root, jox_as_component(counted));  // the interface stays at the object's address
    EXPECT_EQ(root->AddRef(), 2);
    EXPECT_EQ(root->AddRef(), 3);
    EXPECT_EQ(root->Release(), 2);
    EXPECT_EQ(root->Release(), 1);
    // The counts run 2, 3, 2, 1, and only the release to 0 destroys the object.
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(root->Release(), 0);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(SdkComponent, OneIdentityThroughEveryView)
{
    g_destroyed = 0;
    // The only reference is the one from new; the queries below add none, as the release counts
    // show.
    JOXExtensibleComponent *root = (new MessageLike())->QueryInterface("JOXExtensibleComponent");
    ASSERT_NE(root, nullptr);
    auto *host = jox_query<IJOXScanHost>(root, "IJOXScanHost");
    auto *container = jox_query<IJOXScanContainer>(root, "IJOXScanContainer");
    auto *message = jox_query<IJOXMessage>(root, "IJOXMessage");
    ASSERT_NE(host, nullptr);
    ASSERT_NE(container, nullptr);
    ASSERT_NE(message, nullptr);
    // Null is expected for IJOXScanObject, for a name differing only in case, for an unknown
    // interface and for a null name.
    EXPECT_EQ(jox_query<IJOXScanObject>(root, "IJOXScanObject"), nullptr);
    EXPECT_EQ(root->QueryInterface("ijoxscanhost"), nullptr);
    EXPECT_EQ(root->QueryInterface("IJOXAttachment"), nullptr);
    EXPECT_EQ(root->QueryInterface(nullptr), nullptr);
    // Every view shares the one QueryInterface override, so the class name resolves from the
    // message view too.
    EXPECT_NE(message->QueryInterface("MessageLike"), nullptr);
    EXPECT_STREQ(host->GetObjectType(), "MessageLike");
    EXPECT_EQ(container->GetNumChildObjects(), 0);
    long size = 0;
    EXPECT_EQ(message->GetSize(size), 0);
    EXPECT_EQ(size, 42);
    EXPECT_STREQ(message->GetClassName(), "MessageLike");
    // MessageLike does not override InstanceInit; the inherited one is expected to accept null.
    EXPECT_TRUE(host->InstanceInit(nullptr));
    // Trace: 1 rises to 2 through message and 3 through host; releases through container and root
    // give 2 and 1, and the last release through message destroys the object.
    message->AddRef();
    host->AddRef();
    EXPECT_EQ(container->Release(), 2);
    EXPECT_EQ(root->Release(), 1);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(message->Release(), 0);
    EXPECT_EQ(g_destroyed, 1);
}
