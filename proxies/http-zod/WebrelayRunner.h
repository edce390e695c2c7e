/* WebrelayRunner - runs the HTTP proxy process: options, configuration,
 * listening sockets, and one worker thread per accepted client.  Stands
 * where the framework's process tree (monitor and service children) will
 * take over; it keeps that tree's contract towards the session: each
 * accepted socket becomes a TCPStream given to CreateNewConnection's
 * connection, whose Start runs on its own thread and which is deleted when
 * Start returns non-zero. */
#ifndef HTTPZOD_WEBRELAYRUNNER_H
#define HTTPZOD_WEBRELAYRUNNER_H

class ProxyCommon;

/* RunWebrelay - 0 after an orderly stop; 1 when start-up failed (the
 * reason has been printed and logged). */
int RunWebrelay(ProxyCommon &proxy, int argc, char **argv);

#endif
