/* DwMessageComponent - text, parent link and the modified mark shared by
 * every node of a parsed message (see DwMessageComponent.h). */
#include "mimekit/DwMessageComponent.h"

namespace mimekit {

DwMessageComponent::DwMessageComponent(int classId, const DwString &text, DwMessageComponent *parent)
    : mString(text), mParent(parent), mClassId(classId)
{}

DwMessageComponent::DwMessageComponent(const DwMessageComponent &other)
    : mString(other.mString), mIsModified(other.mIsModified), mParent(nullptr), mClassId(other.mClassId)
{}

DwMessageComponent &DwMessageComponent::operator=(const DwMessageComponent &other)
{
    if (this != &other) {
        mString = other.mString;
        mClassId = other.mClassId;
        // The node's place in its tree is its own: the parent stays, and
        // the parent must rebuild from the new content.
        mIsModified = other.mIsModified;
        if (mParent)
            mParent->SetModified();
    }
    return *this;
}

DwMessageComponent::~DwMessageComponent() = default;

void DwMessageComponent::FromString(const DwString &text)
{
    mString = text;
    mIsModified = false;
    if (mParent)
        mParent->SetModified();
}

void DwMessageComponent::FromString(const char *text)
{
    FromString(DwString(text));
}

void DwMessageComponent::SetModified()
{
    // The whole chain is walked every time: a FromString on an ancestor
    // clears its mark while the nodes above it may still be marked.
    for (DwMessageComponent *n = this; n; n = n->mParent)
        n->mIsModified = true;
}

const char *DwMessageComponent::ClassName() const
{
    static const char *const names[] = {
        "DwMessageComponent",
        "DwEntity",
        "DwMessage",
        "DwBodyPart",
        "DwHeaders",
        "DwField",
        "DwBody",
        "DwFieldBody",
        "DwText",
        "DwParameter",
        "DwMediaType",
        "DwDispositionType",
        "DwMechanism",
        "DwAddress",
        "DwMailbox",
        "DwGroup",
        "DwAddressList",
        "DwMailboxList",
    };
    if (mClassId >= 0 && static_cast<size_t>(mClassId) < sizeof names / sizeof names[0])
        return names[mClassId];
    return "DwMessageComponent";
}

}  // namespace mimekit
