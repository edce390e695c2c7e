/* Pop3Proxy - start-up of the POP3 proxy (see Pop3Proxy.h). */
#include "Pop3Proxy.h"

#include "CoreEvents.h"
#include "FWExceptions.h"
#include "Pop3Conn.h"
#include "logging.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::Connection;
using zod::EventProp;
using zod::RaiseMgmtEvent;
using zod::SERVICE_TYPE;
using zod::SVC_TCP;
using zod::ZOD_ConfigException;

namespace pop3zod {

/* Pop3Proxy::ProxyInit - refuse a table with a bad pop3relay line. */
int Pop3Proxy::ProxyInit()
{
    if (!MasterConfig)
        throw ZOD_ConfigException(-1, "no configuration loaded", -1);
    CheckPop3Settings(*MasterConfig);
    return 0;
}

/* Pop3Proxy::CreateNewConnection - a session for SVC_TCP. */
Connection *Pop3Proxy::CreateNewConnection(SERVICE_TYPE type)
{
    if (type == SVC_TCP)
        return new Pop3Conn();
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_SVC_ERROR, GW_WARNING, AUD_MAINT, Reason_Range, "CreateNewConnection",
                       {EventProp(EPROP_INDEX, static_cast<int>(type))});
    return nullptr;
}

}  // namespace pop3zod
