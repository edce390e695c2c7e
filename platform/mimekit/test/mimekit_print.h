// PrintTo for DwString, so that failing checks show the bytes.
#ifndef MIMEKIT_TEST_PRINT_H
#define MIMEKIT_TEST_PRINT_H

#include <ostream>

#include "mimekit/DwString.h"

namespace mimekit {
inline void PrintTo(const DwString &s, std::ostream *os)
{
    *os << '"' << s.str() << '"';
}
}  // namespace mimekit

#endif
