#include "os/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

namespace clash::os {

namespace fs = std::filesystem;

namespace {

// Unique within the process and unlikely to meet another process's: two refreshes of one file
// never write the same temporary file.
fs::path temporaryBeside(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path tmp = path;
    tmp += ".tmp-" + std::to_string(stamp) + "-" + std::to_string(counter.fetch_add(1));
    return tmp;
}

#if defined(_WIN32)
std::string lastErrorText(const char* what) {
    return std::string(what) + ": " +
           std::system_category().message(static_cast<int>(GetLastError()));
}

bool writeAndFlush(const fs::path& file, std::string_view bytes, std::string& error) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = lastErrorText("cannot create the file");
        return false;
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        DWORD written = 0;
        ok = WriteFile(h, bytes.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    if (!ok)
        error = lastErrorText("cannot write the file");
    else if (!FlushFileBuffers(h)) {
        error = lastErrorText("cannot flush the file");
        ok = false;
    }
    CloseHandle(h);
    return ok;
}

bool moveOver(const fs::path& from, const fs::path& to, std::string& error) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    error = lastErrorText("cannot replace the file");
    return false;
}
#else
bool writeAndFlush(const fs::path& file, std::string_view bytes, std::string& error) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::string("cannot create the file: ") + std::strerror(errno);
        return false;
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    if (!ok)
        error = std::string("cannot write the file: ") + std::strerror(errno);
    else if (::fsync(fd) != 0) {
        error = std::string("cannot flush the file: ") + std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    return ok;
}

bool moveOver(const fs::path& from, const fs::path& to, std::string& error) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
        // The new name reaches the disk with its folder.
        const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
        return true;
    }
    error = std::string("cannot replace the file: ") + std::strerror(errno);
    return false;
}
#endif

}  // namespace

bool replaceFile(const fs::path& path, std::string_view bytes, std::string& error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        error = "cannot create the folder: " + ec.message();
        return false;
    }
    const fs::path tmp = temporaryBeside(path);
    if (!writeAndFlush(tmp, bytes, error) || !moveOver(tmp, path, error)) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace clash::os
