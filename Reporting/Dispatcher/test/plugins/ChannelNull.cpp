/* ChannelNull - a test channel whose getInterface returns null. */
#include "ChannelInterface.h"

extern "C" __attribute__((visibility("default"))) managed::ChannelInterface *getInterface()
{
    return nullptr;
}
