/* HTTPTransparentCheck - the start-up check of transparent proxying against
 * the handoff proxy.
 *
 * A transparent client's connections leave with the client's address (the
 * fake bind), and so does the connection to a handoff proxy: one on the
 * appliance's loopback network can never answer such a connection, and each
 * request would wait out "connect-timeout" for nothing.  The check refuses
 * that configuration before the proxy serves anyone.
 * Refuses: "transparent-inbound" or "transparent-outbound" on together with
 * a "handoff" or "handoff-host" rule (of the proxy or of any of its
 * policies) whose host is a loopback address or a name that resolves to
 * one. */
#ifndef HTTP_TRANSPARENTCHECK_H
#define HTTP_TRANSPARENTCHECK_H

#include <string>

namespace zod {
class ProxyConfig;
}  // namespace zod

namespace httpzod {

/* IsLoopbackHost - host is on the loopback network: a literal 127.0.0.0/8
 * or ::1 address, "localhost" or a name below it, or a name whose IPv4
 * addresses include a loopback one. */
bool IsLoopbackHost(const std::string &host);

/* CheckTransparentHandoff - throw ZOD_ConfigException naming both settings
 * and the handoff rule's line when transparent mode meets a handoff proxy
 * on the loopback network. */
void CheckTransparentHandoff(zod::ProxyConfig &config);

}  // namespace httpzod

#endif
