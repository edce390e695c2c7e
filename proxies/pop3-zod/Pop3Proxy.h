/* Pop3Proxy - the POP3 proxy's process object: the start-up check of its
 * settings and the connection factory (one Pop3Conn per accepted socket). */
#ifndef POP3ZOD_POP3PROXY_H
#define POP3ZOD_POP3PROXY_H

#include <string>

#include "Proxy.h"

namespace zod {
class ProxyConfig;
}  // namespace zod

namespace pop3zod {

/* kMaxInactivity - the longest "inactivity-timeout" (a week). */
constexpr long kMaxInactivity = 7L * 24 * 3600;

/* CheckPop3Settings - check every pop3relay line; ZOD_ConfigException
 * names the first bad one. */
void CheckPop3Settings(zod::ProxyConfig &config);

class Pop3Proxy : public zod::Proxy {
public:
    Pop3Proxy() = default;
    ~Pop3Proxy() override = default;
    Pop3Proxy(const Pop3Proxy &) = delete;
    Pop3Proxy &operator=(const Pop3Proxy &) = delete;

    /* ProxyInit - the settings check; 0, or ZOD_ConfigException. */
    int ProxyInit() override;
    /* CreateNewConnection - a Pop3Conn for SVC_TCP, none otherwise. */
    zod::Connection *CreateNewConnection(zod::SERVICE_TYPE type) override;
};

}  // namespace pop3zod

#endif
