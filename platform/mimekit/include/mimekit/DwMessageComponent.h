/* DwMessageComponent - the node of a parsed message: every entity, header
 * block, field, field body, parameter, address and body is one.
 *
 * A node holds its text (AsString) and the nodes parsed from it.  The text
 * stays byte-exact until the node is changed.  A change through a setter
 * marks the node and every ancestor modified; Assemble rebuilds the text of
 * a modified node from its children (assembling modified children first)
 * and leaves unmodified nodes, and so their bytes, alone.  FromString puts
 * new text into a node (its ancestors become modified, the node does not:
 * its text is now the truth) and Parse rebuilds its children from its text.
 * AsString answers the text as held, without assembling.
 *
 * Promises: Parse never fails and never throws on malformed input; it makes
 * the best structure it can and keeps every byte.
 * Refuses: copying a node shares nothing with the original; its parent is
 * null until a container adopts it. */
#ifndef MIMEKIT_DWMESSAGECOMPONENT_H
#define MIMEKIT_DWMESSAGECOMPONENT_H

#include <memory>

#include "mimekit/DwString.h"

namespace mimekit {

class DwMessageComponent {
public:
    enum ClassId {
        kCidMessageComponent,
        kCidEntity,
        kCidMessage,
        kCidBodyPart,
        kCidHeaders,
        kCidField,
        kCidBody,
        kCidFieldBody,
        kCidText,
        kCidParameter,
        kCidMediaType,
        kCidDispositionType,
        kCidMechanism,
        kCidAddress,
        kCidMailbox,
        kCidGroup,
        kCidAddressList,
        kCidMailboxList,
    };

    virtual ~DwMessageComponent();

    /* Parse - rebuild the children from the text; never fails. */
    virtual void Parse() = 0;
    /* Assemble - rebuild the text of a modified node; nothing otherwise. */
    virtual void Assemble() = 0;
    /* Clone - a deep copy with no parent. */
    virtual std::unique_ptr<DwMessageComponent> Clone() const = 0;

    /* FromString - new text for the node; marks the ancestors modified. */
    void FromString(const DwString &text);
    void FromString(const char *text);
    /* AsString - the text as held (not assembled). */
    const DwString &AsString() const { return mString; }

    DwMessageComponent *Parent() const { return mParent; }
    void SetParent(DwMessageComponent *parent) { mParent = parent; }
    bool IsModified() const { return mIsModified; }
    /* SetModified - mark this node and every ancestor modified. */
    void SetModified();
    int ClassId() const { return mClassId; }
    const char *ClassName() const;

protected:
    DwMessageComponent(int classId, const DwString &text, DwMessageComponent *parent);
    DwMessageComponent(const DwMessageComponent &other);
    DwMessageComponent &operator=(const DwMessageComponent &other);
    /* SetTextOf - give a child its text while its parent parses; nothing
     * is marked, since nothing changed. */
    static void SetTextOf(DwMessageComponent &node, const DwString &text)
    {
        node.mString = text;
        node.mIsModified = false;
    }

    DwString mString;
    bool mIsModified = false;
    DwMessageComponent *mParent = nullptr;
    int mClassId;
};

}  // namespace mimekit

#endif
