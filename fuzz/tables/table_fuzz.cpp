/* table_fuzz - the resource-table reader: the input is a resource file,
 * read line by line as a load reads it, and every value decoded. */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "JOXResourceTable.h"

using joxsdk::JOXMiniXML;
using joxsdk::JOXResourceString;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    JOXMiniXML reader;
    std::string table;
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // A line in a buffer of its own with its line end, as a load
        // gets it from fgets.
        size_t stop = end < text.size() ? end + 1 : end;
        std::vector<char> line(text.begin() + static_cast<std::ptrdiff_t>(start),
                               text.begin() + static_cast<std::ptrdiff_t>(stop));
        line.push_back('\0');
        JOXResourceString entry;
        reader.XMLParseLine(line.data(), entry, table);
        start = end + 1;
    }
    JOXMiniXML::DecodeUTF8(text);
    return 0;
}
