// A walk's place through descriptors that name objects without opening them
// (O_PATH): each object is looked at through one of its own, and the walk
// stands in each directory through one, so that what is judged is what is
// then used, whatever the names lead to meanwhile. The links in /proc, told
// by its file system type where the build has Linux's, are left to the
// kernel to follow.

#include "posix_place.h"

#include <utility>

#include <unistd.h>
#if LINE_RECORDER_HAVE_PROC_SUPER_MAGIC
#include <sys/vfs.h>
#if __has_include(<linux/magic.h>)
#include <linux/magic.h>
#endif
#endif

#include "posix_descriptor.h"

#if LINE_RECORDER_HAVE_PROC_SUPER_MAGIC
namespace {

// /proc's file system type, as fstatfs tells it: the kernel's own number,
// which it never changes, since programs rely on it; so a build whose C
// library comes without the kernel's headers (linux/magic.h) tells /proc's
// links apart too. Where the headers are, they must agree.
constexpr decltype(statfs::f_type) proc_file_system = 0x9fa0;
#ifdef PROC_SUPER_MAGIC
static_assert(PROC_SUPER_MAGIC == proc_file_system, "linux/magic.h numbers /proc as the kernel");
#endif

// Looks at the file system that holds what fd names: in_proc tells whether
// it is /proc, where a symlink's text names no path. False, with errno set,
// where it cannot be looked at.
bool look_at_file_system(int fd, bool *in_proc) {
    struct statfs system {};
    if (fstatfs(fd, &system) != 0) {
        return false;
    }
    *in_proc = system.f_type == proc_file_system;
    return true;
}

} // namespace
#endif

Place::~Place() {
    close_object();
    close_directory();
}

bool Place::at_current() {
    close_object();
    close_directory();
    return stat(".", &directory_) == 0;
}

bool Place::at_root() {
    close_directory();
    directory_fd_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return directory_fd_ >= 0 && fstat(directory_fd_, &directory_) == 0;
}

bool Place::look(const char *name) {
    close_object();
    if (!keep_name(name)) {
        return false;
    }
    object_fd_ = openat(directory_fd_, name_, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const bool looked = object_fd_ >= 0 && fstat(object_fd_, &object_) == 0;
#if LINE_RECORDER_HAVE_PROC_SUPER_MAGIC
    return looked && (!S_ISLNK(object_.st_mode) || look_at_file_system(object_fd_, &magic_link_));
#else
    return looked; // nothing tells /proc's links apart: each is followed by its text
#endif
}

bool Place::look_through_link() {
    close_object();
    object_fd_ = openat(directory_fd_, name_, O_PATH | O_CLOEXEC);
    return object_fd_ >= 0 && fstat(object_fd_, &object_) == 0;
}

bool Place::enter() {
    close_directory();
    directory_fd_ = std::exchange(object_fd_, -1);
    directory_ = object_;
    return true;
}

bool Place::holds_magic_link() const { return magic_link_; }

ssize_t Place::read_link(char *text) const { return readlinkat(object_fd_, "", text, path_size); }

int Place::open(int flags) const { return openat(directory_fd_, name_, flags, new_file_mode); }

// The descriptor that looked at it, which cannot be read.
int Place::without_opening() { return above_standard_streams(std::exchange(object_fd_, -1)); }

void Place::close_directory() {
    if (directory_fd_ >= 0) {
        close_quietly(directory_fd_);
    }
    directory_fd_ = AT_FDCWD;
}

void Place::close_object() {
    if (object_fd_ >= 0) {
        close_quietly(object_fd_);
    }
    object_fd_ = -1;
    magic_link_ = false;
}
