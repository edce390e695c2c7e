/* LibConfig - typed questions about the zazazed-table settings that apply
 * to one connection's source, for the scanning agents and their settings
 * readers.
 *
 * Once bound to a ConnConfig (and a source address), every question is
 * answered from the first rule of the key over the connection's policies.
 * Every operation returns 0 on success and -1 on failure; none throws, and
 * an output is written only on success (the position of CheckForText is
 * set to 0 first).  Unbound, every question fails.  Refuses: binding a
 * mail-side configuration record (E_CFGVAL_FWALLCFG). */
#ifndef ZOD_LIBCONFIG_H
#define ZOD_LIBCONFIG_H

#include <cstdint>
#include <string>

namespace zod {

class ConnConfig;
class Rule;

enum CONFIG_VAL_T : int32_t {
    E_CFGVAL_SRCIPADDRSTR = 0,
    E_CFGVAL_FWALLCFG = 1,
    E_CFGVAL_PDKCFG = 2,
    E_CFGVAL_MAX = 3
};

class LibConfig {
public:
    LibConfig() = default;
    virtual ~LibConfig() = default;
    LibConfig(const LibConfig &) = delete;
    LibConfig &operator=(const LibConfig &) = delete;

    /* SetValue - bind the source address text (0) or the ConnConfig (2). */
    int SetValue(CONFIG_VAL_T selector, void *value);
    /* GetOnOff - flag = 1 when the first value is on, yes, true, 1 or *. */
    int GetOnOff(const char *key, int *flag);
    /* GetAllAsText - all values joined, malloc'd (free it). */
    int GetAllAsText(const char *key, char **text);
    /* GetText - value n, strdup'd (free it). */
    int GetText(const char *key, unsigned int n, char **text);
    /* GetInteger - value n read whole as a signed 32-bit number. */
    int GetInteger(const char *key, unsigned int n, int *number);
    /* GetUnsignedLong - value n read whole in base 10, 0 to 2^32-1. */
    int GetUnsignedLong(const char *key, unsigned int n, unsigned long *number);
    /* CheckForText - 1-based position of the first value equal to text, or 0. */
    int CheckForText(const char *key, const char *text, int *position);
    /* CheckFromList - index of the first word equal to the first value, or -1. */
    int CheckFromList(const char *key, const char **list, int count, int *index);

    /* HasValue - true when key has a rule with at least one value; the one
     * question that lets the look-up's exception through to the caller. */
    bool HasValue(const char *key);

    /* IsOnValue - the plain "on" test of a value text. */
    static bool IsOnValue(const std::string &value);

protected:
    /* FindRule - the first rule of key over the connection's policies. */
    virtual bool FindRule(const std::string &key, Rule &out);
    bool Bound() const { return pOrigConfig != nullptr; }

    CONFIG_VAL_T eConfigType = E_CFGVAL_MAX;
    ConnConfig *pOrigConfig = nullptr;
    std::string strSrcIPAddr;
};

}  // namespace zod

#endif
