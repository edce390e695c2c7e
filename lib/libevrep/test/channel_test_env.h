// channel_test_env - what the report channels' tests share: the
// environment a channel reads its configuration and texts from, and a
// ReportingConfig.xml with sections of one channel.
#ifndef EVREP_TEST_CHANNEL_TEST_ENV_H
#define EVREP_TEST_CHANNEL_TEST_ENV_H

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

// UseChannelTree - configuration and installation below dir, the sample
// user-interface texts from the source tree, times in UTC.
inline void UseChannelTree(const std::filesystem::path &dir)
{
    setenv("XMLCONFDIR", dir.c_str(), 1);
    setenv("TARVENS", dir.c_str(), 1);
    const char *source = std::getenv("TARVENS_SOURCE_DIR");
    std::string ui = std::string(source ? source : "../..") + "/sample/usr/local/ui";
    setenv("UISTATIC", ui.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
}

// WriteChannelConfig - dir/ReportingConfig.xml with `sections` sections of
// the channel element, each with a filter (detections, administrators,
// English) of the given activity and the channel's own settings after it.
inline void WriteChannelConfig(const std::filesystem::path &dir, const std::string &channel,
                               const std::string &inner, const char *active = "true", int sections = 1)
{
    std::ofstream out(dir / "ReportingConfig.xml");
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ReportingConfig>";
    for (int i = 0; i < sections; ++i)
        out << "<" << channel << "><Filter active=\"" << active
            << "\" LANG=\"en\"><Severity value=\"detection\"/><Audience value=\"administrators\"/></Filter>"
            << inner << "</" << channel << ">";
    out << "</ReportingConfig>";
}

#endif
