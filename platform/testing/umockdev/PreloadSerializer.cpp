// Loaded just before umockdev's preload library (UsbTestbed.cpp): the calls of that library that
// keep their state in static buffers without taking its own lock are made one at a time.
//
// fstatfs() and fstatfs64() map the descriptor to its path in two static buffers (umockdev 0.17),
// so two threads asking at once (libudev asks whether a descriptor is on sysfs whenever it opens
// a device: the test's uevent sender and a udev monitor do so side by side) read each other's
// path, and libudev then takes a testbed device for none. Built without the sanitizers: the
// programs the tests start load it too.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/vfs.h>

#include <cerrno>

// Plain C calls only: the library goes into every program the tests start, /bin/sh among them.
namespace {

pthread_mutex_t turn = PTHREAD_MUTEX_INITIALIZER;

template <typename Buffer>
int serialised(const char* name, int fd, Buffer* buf) {
    using Call = int (*)(int, Buffer*);
    const auto next = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    ::pthread_mutex_lock(&turn);
    const int result = next(fd, buf);
    const int error = errno;
    ::pthread_mutex_unlock(&turn);
    errno = error;
    return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fstatfs(int fd, struct statfs* buf) {
    return serialised("fstatfs", fd, buf);
}

extern "C" __attribute__((visibility("default"))) int fstatfs64(int fd, struct statfs64* buf) {
    return serialised("fstatfs64", fd, buf);
}
