/* getlocation - the installation-directory look-up.  The directory is found
 * once per process (thread-safe) and reused by every later call. */
#include "getlocation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
bool g_known = false;
std::string g_root;

/* profile_location - install_location= from the profile file, or "". */
std::string profile_location()
{
    FILE *f = std::fopen("/var/JOXENV/.profile.vars", "r");
    if (!f)
        return "";
    char line[257];
    std::string found;
    while (std::fgets(line, sizeof line, f)) {
        const char *eq = std::strchr(line, '=');
        if (!eq || std::string(line, static_cast<size_t>(eq - line)) != "install_location")
            continue;
        const char *v = eq + 1;
        found.assign(v, std::strcspn(v, " \t\r\n"));
        break;
    }
    std::fclose(f);
    return found;
}

const std::string &root()
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_known) {
        const char *env = std::getenv("TARVENS");
        g_root = env ? std::string(env) : profile_location();
        // A trailing slash would double the one that starts every relative path.
        while (g_root.size() > 1 && g_root.back() == '/')
            g_root.pop_back();
        if (g_root == "/")
            g_root.clear();
        g_known = true;
    }
    return g_root;
}

}  // namespace

extern "C" char *getlocation(const char *relative)
{
    if (!relative)
        return nullptr;
    std::string path = root() + relative;
    return strdup(path.c_str());
}

namespace logclient {

std::string location(const std::string &relative)
{
    return root() + relative;
}

void reset_location_for_tests()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_known = false;
}

}  // namespace logclient
