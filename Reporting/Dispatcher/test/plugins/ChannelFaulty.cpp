/* ChannelFaulty - a test channel whose getInterface faults. */
#include "ChannelInterface.h"

#include <csignal>

extern "C" __attribute__((visibility("default"))) managed::ChannelInterface *getInterface()
{
    std::raise(SIGSEGV);
    return nullptr;
}
