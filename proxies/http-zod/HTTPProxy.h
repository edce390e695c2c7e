/* HTTPProxy - the HTTP proxy's process object and its start-up tables.
 *
 * ProxyInit fills the operation and feature maps and sizes the two buffer
 * pools from the proxy's own table lines.  The maps are filled
 * once before the service children fork and only read afterwards; a look-up
 * of an unknown name gives 0 and never inserts. */
#ifndef HTTPZOD_HTTPPROXY_H
#define HTTPZOD_HTTPPROXY_H

#include <map>
#include <string>

#include "Proxy.h"

namespace httpzod {

using NameMaskMap = std::map<std::string, unsigned long>;

extern NameMaskMap OpsMap;
extern NameMaskMap FeatureMap;

/* LookupMask - the mask of a lower-case name, 0 when unknown. */
unsigned long LookupMask(const NameMaskMap &map, const std::string &name);

/* ScanKeepAliveInterval - seconds between keep-alive lines during a scan
 * ("scan-keepalive-interval", default 120). */
extern int ScanKeepAliveInterval;

class HTTPProxy : public zod::Proxy {
public:
    HTTPProxy() = default;
    ~HTTPProxy() override = default;
    HTTPProxy(const HTTPProxy &) = delete;
    HTTPProxy &operator=(const HTTPProxy &) = delete;

    /* ProxyInit - maps, pools, checks; 0, or ZOD_ConfigException. */
    int ProxyInit() override;
    /* CreateNewConnection - one HTTPConn per accepted TCP socket. */
    zod::Connection *CreateNewConnection(zod::SERVICE_TYPE type) override;
};

/* FillProxyMaps - OpsMap and FeatureMap with their fixed rows. */
void FillProxyMaps();
/* CheckHttpNumbers - every numeric setting of the proxy over all loaded
 * policies, read whole and range checked; throws ZOD_ConfigException. */
void CheckHttpNumbers(zod::ProxyConfig &config);
/* ReadPoolSettings - size headerPool and contentPool from config. */
void ReadPoolSettings(zod::ProxyConfig &config);

}  // namespace httpzod

#endif
