/* HTTPProxy - the HTTP proxy's process object and its start-up tables.
 *
 * ProxyInit fills the operation and feature maps, sizes the two buffer
 * pools from the proxy's own table lines and refuses, naming the setting,
 * a table that asks for a facility this build does not carry, so that
 * nothing configured is silently left unenforced.  The maps are filled
 * once before the service children fork and only read afterwards; a look-up
 * of an unknown name gives 0 and never inserts. */
#ifndef HTTPZOD_HTTPPROXY_H
#define HTTPZOD_HTTPPROXY_H

#include <map>
#include <string>

#include "Proxy.h"

using NameMaskMap = std::map<std::string, unsigned long>;

extern NameMaskMap OpsMap;
extern NameMaskMap FeatureMap;

/* LookupMask - the mask of a lower-case name, 0 when unknown. */
unsigned long LookupMask(const NameMaskMap &map, const std::string &name);

/* ScanKeepAliveInterval - seconds between keep-alive lines during a scan
 * ("scan-keepalive-interval", default 120). */
extern int ScanKeepAliveInterval;

/* Facilities whose table settings a build without them refuses; each is
 * switched on when its component is compiled in. */
extern bool HaveProxyAuthentication;
extern bool HaveURLFilter;
extern bool HaveHTMLFilter;

class HTTPProxy : public Proxy {
public:
    HTTPProxy() = default;
    ~HTTPProxy() override = default;
    HTTPProxy(const HTTPProxy &) = delete;
    HTTPProxy &operator=(const HTTPProxy &) = delete;

    /* ProxyInit - maps, pools, checks; 0, or ZOD_ConfigException. */
    int ProxyInit() override;
};

/* FillProxyMaps - OpsMap and FeatureMap with their fixed rows. */
void FillProxyMaps();
/* ReadPoolSettings - size headerPool and contentPool from config. */
void ReadPoolSettings(ProxyConfig &config);
/* CheckUnsupportedSettings - throw ZOD_ConfigException naming the first
 * setting of config that asks for a facility this build does not carry. */
void CheckUnsupportedSettings(ProxyConfig &config);

#endif
