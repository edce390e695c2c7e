/* ManageableIF - the interface of objects that the dispatcher stops and
 * flushes as a group: its network server and every reporting channel. */
#ifndef MANAGED_MANAGEABLEIF_H
#define MANAGED_MANAGEABLEIF_H

namespace managed {

class ManageableIF {
public:
    ManageableIF() = default;
    /* shutdown - stop and release what the object holds. */
    virtual void shutdown() = 0;
    /* flush - write out what the object has buffered. */
    virtual void flush() = 0;
    virtual ~ManageableIF() = default;

protected:
    ManageableIF(const ManageableIF &) = default;
    ManageableIF &operator=(const ManageableIF &) = default;
};

}  // namespace managed

#endif
