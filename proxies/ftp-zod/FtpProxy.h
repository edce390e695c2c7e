/* FtpProxy - the FTP proxy's process object: builds the command table once
 * before the service children fork, checks the proxy's settings strictly
 * at start-up, and makes one FtpConn per accepted client.
 *
 * Refuses at start-up: a setting of the FTP proxy whose value is not what
 * it must be (a port that is no whole number in range, an on/off setting
 * that is neither, a "block" word that is neither input nor output, a
 * single-valued setting with another count, a "content-ftpchk" word that is
 * neither retr nor stor); the failure names the setting, the value and the
 * line. */
#ifndef FTPZOD_FTPPROXY_H
#define FTPZOD_FTPPROXY_H

#include "Proxy.h"

namespace ftpzod {

/* CheckSettings - every FTP setting of the proxy's section and of every
 * policy it pulls in; throws ZOD_ConfigException with the line. */
void CheckSettings(zod::ProxyConfig &config);
/* CheckPolicySettings - the same for one section. */
void CheckPolicySettings(zod::Policy &policy);

class FtpProxy : public zod::Proxy {
public:
    FtpProxy() = default;
    ~FtpProxy() override = default;
    FtpProxy(const FtpProxy &) = delete;
    FtpProxy &operator=(const FtpProxy &) = delete;

    /* ProxyInit - command table and settings check; 0 or ZOD_ConfigException. */
    int ProxyInit() override;
    /* CreateNewConnection - one FtpConn per accepted TCP client. */
    zod::Connection *CreateNewConnection(zod::SERVICE_TYPE type) override;
};

}  // namespace ftpzod

#endif
