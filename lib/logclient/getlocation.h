/* getlocation - form paths below the appliance's installation directory.
 *
 * Every absolute path the system uses is passed through getlocation, so the
 * whole appliance can run in a private tree named by $TARVENS.  Without
 * TARVENS the directory comes from the install_location line of
 * /var/JOXENV/.profile.vars, and without that it is empty (the real root). */
#ifndef LOGCLIENT_GETLOCATION_H
#define LOGCLIENT_GETLOCATION_H

#include <string>

extern "C" {
/* getlocation - the installation directory followed by relative, newly
 * allocated (free() it); null for a null argument or a failed allocation. */
char *getlocation(const char *relative);
}

namespace logclient {
/* location - the same as a std::string, for C++ callers. */
std::string location(const std::string &relative);
/* reset_location_for_tests - forget the cached directory (tests only). */
void reset_location_for_tests();
}  // namespace logclient

#endif
