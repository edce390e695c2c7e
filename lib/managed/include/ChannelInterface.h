/* ChannelInterface - what every reporting channel offers the dispatcher:
 * it takes events (report), says whether it configured itself (ok) and why
 * not (getError), and names the events it wants (getEventFilter).  Through
 * the virtual base ManageableIF it can also be flushed and shut down; that
 * base part is what the dispatcher registers with the registry. */
#ifndef MANAGED_CHANNELINTERFACE_H
#define MANAGED_CHANNELINTERFACE_H

#include <string>

#include "GWEvent.h"
#include "ManageableIF.h"
#include "Reporter.h"

namespace managed {

class ChannelInterface : public evrep::AbstractReporter, public virtual ManageableIF {
public:
    ChannelInterface() = default;
    ~ChannelInterface() override = default;
    ChannelInterface(const ChannelInterface &) = delete;
    ChannelInterface &operator=(const ChannelInterface &) = delete;

    /* ok - whether the channel configured itself and wants events. */
    virtual bool ok() = 0;
    /* getError - the channel's last error text. */
    virtual std::string &getError() = 0;
    /* getEventFilter - the events the channel wants. */
    virtual evrep::GW_FILTER getEventFilter() const = 0;
};

/* The plain, undecorated export of every channel plug-in. */
extern "C" {
typedef ChannelInterface *(*GetInterfaceFn)();
}

}  // namespace managed

#endif
