/* version - the names and version texts of the SMTP daemon.
 *
 * One place for the texts that the daemon prints with "-version", stamps
 * into every event it raises and puts into its SMTP greeting, so that the
 * three never disagree. */
#ifndef VERSION_VERSION_H
#define VERSION_VERSION_H

namespace version {

/* The event subsystem name of the SMTP daemon. */
inline constexpr const char VREX_SUBSYSTEM_NAME[] = "vrex SMTP proxy";
/* The daemon's version text (events and "-version"). */
inline constexpr const char VREX_VERSION[] =
    "Brackwell r620 Appliance (R) V2.5 / BW_5_5_HF_3_Linux_20020801_1410";
/* The product word of the SMTP greeting. */
inline constexpr const char VREX_GREETING_PRODUCT[] = "Brackwellr620";

}  // namespace version

#endif
