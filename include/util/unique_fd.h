#pragma once
// Owning holders for a descriptor and a stdio stream: whatever a scope opens
// is closed on every way out of it. Shared by the service, the libraries
// below it and the host tools.
//
// Closing on the way out keeps errno as it was: a caller that saw a call
// fail reads errno after the holder's destructor has run. UniqueFd::close()
// is for the one case where the result of close() matters (it can report a
// write error) and leaves close()'s errno in place.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held (errno kept) and holds fd instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            (void)::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

    // Closes now and returns close()'s result; holds nothing afterwards.
    int close() {
        if (fd_ < 0) return 0;
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE* fp) const {
        int saved = errno;
        (void)fclose(fp);
        errno = saved;
    }
};

// A stdio stream closed when its holder goes. Where the result of fclose()
// matters (a buffered write that fails late), call fclose(file.release()).
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
