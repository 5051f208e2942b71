// Reading a file that an operator named (settings, a web configuration and
// the certificates it names, a password file, a bridge's options): opened
// without blocking, taken only when it is a regular file, and read up to a
// bound. A FIFO, a device or a directory in its place is refused before a
// byte is read, so that a reader never waits for a writer that does not
// come, nor reads for ever. The null device reads as an empty file.
// Header only, on system headers alone: the web layer and the bridge use it too.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The whole file in bytes; false with why ("not a regular file", "larger
// than N KiB", or the system's word) and bytes empty.
inline bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& bytes, std::string& why)
{
    bytes.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const auto fail = [&](const std::string& text) {
        why = text;
        bytes.clear();
        close(fd);
        return false;
    };
    const std::string tooLarge = maxBytes >= (1u << 20) ? "larger than " + std::to_string(maxBytes >> 20) + " MiB"
                                                        : "larger than " + std::to_string(maxBytes >> 10) + " KiB";
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return fail(std::strerror(errno));
    if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) {  // /dev/null: an empty file
        close(fd);
        return true;
    }
    if (!S_ISREG(info.st_mode))
        return fail(S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    if (static_cast<unsigned long long>(info.st_size) > maxBytes)
        return fail(tooLarge);
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(std::strerror(errno));
        if (got == 0)
            break;
        bytes.append(chunk, static_cast<size_t>(got));
        if (bytes.size() > maxBytes)  // grew while read
            return fail(tooLarge);
    }
    close(fd);
    return true;
}
