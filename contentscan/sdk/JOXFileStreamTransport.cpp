/* JOXFileStreamTransport - a file-backed content stream. */
#include "JOXFileStreamTransport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace joxsdk {

/* JOXFileStreamTransport - keep the mode, open a non-empty name at once. */
JOXFileStreamTransport::JOXFileStreamTransport(const char *fileName, OPEN_MODE mode) : m_mode(mode)
{
    if (fileName != nullptr && fileName[0] != '\0')
        open(fileName, mode);
}

/* ~JOXFileStreamTransport - close the file. */
JOXFileStreamTransport::~JOXFileStreamTransport()
{
    close();
}

/* open - reopen the stored name. */
bool JOXFileStreamTransport::open()
{
    if (m_strFileName.empty())
        return false;
    std::string name = m_strFileName;
    return open(name.c_str(), m_mode);
}

/* open - open the file in the mode's C library form. */
bool JOXFileStreamTransport::open(const char *fileName, OPEN_MODE mode)
{
    if (m_pFile != nullptr || fileName == nullptr || fileName[0] == '\0')
        return false;
    m_strFileName.assign(fileName, strnlen(fileName, kMaxFileName));
    m_mode = mode;
    switch (mode) {
    case OPEN_READ:
        m_pFile = std::fopen(m_strFileName.c_str(), "rb");
        m_bReadOnly = true;
        break;
    case OPEN_CREATE: {
        // Create or truncate, but never through a link planted at the name.
        int fd = ::open(m_strFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            m_pFile = fdopen(fd, "w+b");
            if (m_pFile == nullptr)
                ::close(fd);
        }
        m_bReadOnly = false;
        break;
    }
    default:
        m_pFile = std::fopen(m_strFileName.c_str(), "r+b");
        m_bReadOnly = false;
        break;
    }
    return m_pFile != nullptr;
}

/* get - the next byte, false when closed or at the end. */
bool JOXFileStreamTransport::get(unsigned char &c)
{
    if (m_pFile == nullptr)
        return false;
    int value = std::fgetc(m_pFile);
    if (value == EOF)
        return false;
    c = static_cast<unsigned char>(value);
    return true;
}

/* put - one byte; refused when read-only or closed. */
bool JOXFileStreamTransport::put(unsigned char c)
{
    if (m_pFile == nullptr || m_bReadOnly)
        return false;
    return std::fputc(c, m_pFile) != EOF;
}

/* read - up to n bytes. */
long JOXFileStreamTransport::read(unsigned char *buffer, long n)
{
    if (m_pFile == nullptr || buffer == nullptr || n <= 0)
        return 0;
    return static_cast<long>(std::fread(buffer, 1, static_cast<size_t>(n), m_pFile));
}

/* write - n bytes; refused when read-only or closed. */
long JOXFileStreamTransport::write(const unsigned char *buffer, long n)
{
    if (m_pFile == nullptr || m_bReadOnly || buffer == nullptr || n <= 0)
        return 0;
    return static_cast<long>(std::fwrite(buffer, 1, static_cast<size_t>(n), m_pFile));
}

/* close - flush and close; always true. */
bool JOXFileStreamTransport::close()
{
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    return true;
}

/* seek - absolute position from the start. */
bool JOXFileStreamTransport::seek(long position)
{
    if (m_pFile == nullptr)
        return false;
    return std::fseek(m_pFile, position, SEEK_SET) == 0;
}

/* tell - the file position, -1 when closed. */
long JOXFileStreamTransport::tell()
{
    return m_pFile == nullptr ? -1 : std::ftell(m_pFile);
}

/* size - the length, keeping the current position. */
long JOXFileStreamTransport::size()
{
    if (m_pFile == nullptr)
        return 0;
    long here = std::ftell(m_pFile);
    std::fseek(m_pFile, 0, SEEK_END);
    long length = std::ftell(m_pFile);
    std::fseek(m_pFile, here, SEEK_SET);
    return length;
}

/* seteof - cut the file at the current position. */
bool JOXFileStreamTransport::seteof()
{
    if (m_pFile == nullptr || m_bReadOnly)
        return false;
    long here = std::ftell(m_pFile);
    if (here < 0)
        return false;
    if (here >= size())
        return true;
    std::fflush(m_pFile);
    if (ftruncate(fileno(m_pFile), here) != 0)
        return false;
    return std::fseek(m_pFile, here, SEEK_SET) == 0;
}

}  // namespace joxsdk
